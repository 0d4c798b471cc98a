// The conversation dataset: ShareGPT's JSON array of {"conversations": [{"from", "value"}]}.
// The array is split into its elements as it streams in, so a file of any size is read through
// a fixed buffer; each element is parsed alone.

#include <cstring>

#include "workload/readers.h"

namespace tavrin::workload {

namespace {

using Problem = std::optional<std::string>;

// Splits the top-level array of a text that arrives in pieces into its elements, each at most
// `bound` bytes (a longer one is an error at its first line, found before more of it is held,
// however the pieces fall). Strings are skipped with memchr: in valid JSON a line feed never
// stands inside a string, so the lines are counted between strings.
class ArraySplitter {
 public:
  using OnElement = std::function<Status(std::string_view, std::uint64_t)>;
  ArraySplitter(std::string path, std::size_t bound, OnElement on_element)
      : path_(std::move(path)), bound_(bound), on_element_(std::move(on_element)) {}

  Status feed(std::string_view block) {
    buffer_.append(block);
    Status s = scan();
    // Keep only what an unfinished element still needs.
    const std::size_t keep_from = state_ == State::Element ? start_ : pos_;
    buffer_.erase(0, keep_from);
    pos_ -= keep_from;
    if (state_ == State::Element) start_ = 0;
    if (s && state_ == State::Element && buffer_.size() > bound_) return too_long();
    return s;
  }

  Status finish() const {
    if (state_ == State::Done) return ok_status();
    if (state_ == State::Start) return BenchError::workload(path_ + " is empty, not a JSON array");
    return at_line(path_, line_, "the array ends early (the file is cut off)");
  }

 private:
  enum class State { Start, Expect, Element, After, Done };

  Status fail(const std::string& what) const { return at_line(path_, line_, what); }
  Status too_long() const { return at_line(path_, element_line_, record_too_long(bound_)); }

  Status scan() {
    while (pos_ < buffer_.size()) {
      if (state_ == State::Element) {
        Status s = scan_element();
        if (!s) return s;
        if (need_more_) {
          need_more_ = false;
          break;
        }
        continue;
      }
      const char c = buffer_[pos_++];
      if (c == '\n') ++line_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (Status s = structural(c); !s) return s;
    }
    return ok_status();
  }

  // A character outside any element.
  Status structural(char c) {
    switch (state_) {
      case State::Start:
        if (c != '[') return fail("the file must be a JSON array of conversations");
        state_ = State::Expect;
        return ok_status();
      case State::Expect:
        if (c == ']' && elements_ == 0) {
          state_ = State::Done;
          return ok_status();
        }
        if (c != '{') return fail("each element of the array must be an object");
        start_ = pos_ - 1;
        element_line_ = line_;
        depth_ = 1;
        state_ = State::Element;
        return ok_status();
      case State::After:
        if (c == ',') {
          state_ = State::Expect;
        } else if (c == ']') {
          state_ = State::Done;
        } else {
          return fail("expected ',' or ']' after an element");
        }
        return ok_status();
      case State::Done:
        return fail("text after the end of the array");
      case State::Element:
        break;
    }
    return ok_status();
  }

  // Advances through an element until it ends or the buffer does.
  Status scan_element() {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    while (pos_ < size) {
      const char c = data[pos_];
      if (c == '"') {
        const std::size_t end = string_end(pos_ + 1);
        if (end == std::string::npos) {
          pos_ = resume_quote_;  // not all here: the next block goes on from the opening quote
          need_more_ = true;
          return ok_status();
        }
        pos_ = end + 1;
        continue;
      }
      ++pos_;
      if (c == '\n') {
        ++line_;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        ++elements_;
        state_ = State::After;
        // An element that ends in the piece that brought it past the bound.
        if (pos_ - start_ > bound_) return too_long();
        return on_element_(std::string_view(data + start_, pos_ - start_), element_line_);
      }
    }
    return ok_status();
  }

  // The closing quote of the string whose text begins at `from`, or npos when it is not in
  // the buffer yet (then the scan resumes at its opening quote).
  std::size_t string_end(std::size_t from) {
    const char* data = buffer_.data();
    std::size_t at = from;
    while (at < buffer_.size()) {
      const void* q = std::memchr(data + at, '"', buffer_.size() - at);
      if (q == nullptr) break;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - data);
      std::size_t backslashes = 0;
      while (quote - backslashes > from && data[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote;
      at = quote + 1;
    }
    resume_quote_ = from - 1;
    return std::string::npos;
  }

  std::string path_;
  std::size_t bound_;
  OnElement on_element_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t resume_quote_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t element_line_ = 1;
  std::uint64_t elements_ = 0;
  int depth_ = 0;
  bool need_more_ = false;
  State state_ = State::Start;
};

enum class Role { System, User, Reply };

std::optional<Role> role_of(std::string_view from) {
  if (from == "human" || from == "user") return Role::User;
  if (from == "gpt" || from == "assistant" || from == "chatgpt" || from == "bard" ||
      from == "bing" || from == "model") {
    return Role::Reply;
  }
  if (from == "system") return Role::System;
  return std::nullopt;
}

// A reply's length in tokens by the usual rule for English text: four characters a token.
std::uint32_t reply_tokens(std::string_view text) {
  std::uint64_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  const std::uint64_t tokens = (chars + 3) / 4;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tokens, 1, kMaxOutputTokens));
}

struct Pair {
  std::string_view user;
  std::string_view reply;
};

struct Conversation {
  std::optional<std::string_view> system;
  std::vector<Pair> pairs;
};

// The first `turns` user turns that a reply follows, and a leading system message.
Problem read_conversation(simdjson::dom::element root, std::uint32_t turns, Conversation& out) {
  simdjson::dom::array list;
  const auto conversations = root["conversations"];
  if (conversations.error()) return std::string("an element needs \"conversations\"");
  if (conversations.get_array().get(list)) return std::string("\"conversations\" must be an array");
  std::optional<std::string_view> user;
  std::size_t k = 0;
  for (simdjson::dom::element m : list) {
    ++k;
    std::string_view from;
    std::string_view value;
    if (!m.is_object() || m["from"].get_string().get(from) || m["value"].get_string().get(value)) {
      return "turn " + std::to_string(k) + " needs \"from\" and \"value\" strings";
    }
    const std::optional<Role> role = role_of(from);
    if (!role) return "turn " + std::to_string(k) + " is from \"" + std::string(from) + "\"";
    if (out.pairs.size() == turns) continue;
    if (*role == Role::System) {
      if (out.pairs.empty() && !user) out.system = value;
    } else if (*role == Role::User) {
      user = value;
    } else if (user) {
      out.pairs.push_back({*user, value});
      user.reset();
    }
  }
  return std::nullopt;
}

Entry entry_of(const Conversation& c, std::uint32_t turns) {
  Entry e;
  e.chat = turns > 1 || c.system.has_value();
  if (c.system) e.lead.push_back({{"role", "system"}, {"content", std::string(*c.system)}});
  for (const Pair& p : c.pairs) {
    Turn t;
    t.text = std::string(p.user);
    t.max_tokens = reply_tokens(p.reply);
    e.turns.push_back(std::move(t));
  }
  return e;
}

}  // namespace

Expected<ReadResult> read_sharegpt(const Source& source, std::uint32_t turns) {
  const std::string& path = source.path;
  ReadResult out;
  Reservoir reservoir(POOL_SIZE, suite::v2::kSuiteSeed);
  std::vector<Entry> kept;
  simdjson::dom::parser parser;
  const auto on_element = [&](std::string_view text, std::uint64_t line) -> Status {
    simdjson::dom::element root;
    if (const auto error = parser.parse(text.data(), text.size(), true).get(root)) {
      return at_line(path, line, json_problem(text, error));
    }
    ++out.records;
    Conversation c;
    if (Problem p = read_conversation(root, turns, c)) return at_line(path, line, *p);
    if (c.pairs.empty()) {
      ++out.skipped;
      return ok_status();
    }
    if (const auto slot = reservoir.offer()) {
      if (*slot == kept.size()) kept.emplace_back();
      kept[*slot] = entry_of(c, turns);
    }
    return ok_status();
  };
  ArraySplitter splitter(path, source.max_record, on_element);
  Status read = for_each_block(source, out.sha256,
                               [&](std::string_view block) { return splitter.feed(block); });
  if (!read) return read.take_error();
  if (Status s = splitter.finish(); !s) return s.take_error();
  if (kept.empty()) {
    return BenchError::workload("no conversation in " + path +
                                " has a human turn followed by a reply");
  }
  out.entries = in_record_order(std::move(kept), reservoir);
  return out;
}

}  // namespace tavrin::workload
