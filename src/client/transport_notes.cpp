/*
 * Turns transport failures, HTTP error statuses and engine error events into single lines for a
 * person, each cause told once per TransportNotes object. The reporting methods build a cause
 * string and a line, and pass both to note(), which drops the line if the cause is already in the
 * set. Text from outside goes through the secret mask before it becomes part of a cause or a line.
 * The mutex covers only the set of causes; the mask is read without it, so secrets have to be
 * added before loops run concurrently.
 */
#include "client/transport_notes.h"

#include <cctype>

#include "console/console.h"
#include "console/secret.h"
#include "stream/stream.h"

namespace tavrin::client {
using namespace stream;

namespace {

// The cause without its digits, so "port 8000 after 0 ms" and "port 8000 after 2 ms" are one.
std::string cause_key(int code, std::string_view text) {
  // The code stays whole: code 7 with "port 80 after 2 ms" gives "7:port  after  ms", apart from
  // the same text under code 28.
  std::string key = std::to_string(code) + ":";
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) key += c;
  }
  return key;
}

// `line` with markup tags dropped.
std::string without_tags(std::string_view line) {
  std::string out;
  bool in_tag = false;
  for (char c : line) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    // Tested after the append, so the closing bracket is dropped with its tag; a '>' outside a tag
    // is kept.
    if (c == '>') in_tag = false;
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void mask_key(std::string& text, std::string_view key, std::size_t limit) {
  console::mask_secret(text, key, limit);
}

std::string first_text_line(std::string_view body, std::size_t max_bytes,
                            const console::SecretMask& mask) {
  std::size_t lead = 0;
  while (lead < body.size() && std::isspace(static_cast<unsigned char>(body[lead]))) ++lead;
  // Decided once, from the first byte that is not white space: in a plain text body a '<' further
  // on is kept as text.
  const bool markup = lead < body.size() && body[lead] == '<';
  while (!body.empty()) {
    const std::size_t lf = body.find('\n');
    const std::string_view raw = body.substr(0, lf);
    body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
    std::string text = markup ? without_tags(raw) : std::string(raw);
    // Dropping the tags may join a key that markup split: masked after it, and before the cut.
    mask.mask(text);
    const std::string_view line = trimmed(text);
    if (line.empty()) continue;
    if (line.size() <= max_bytes) return std::string(line);
    std::string cut(line);
    // Cuts to max_bytes; the dots come on top, so a shortened line may be three bytes longer than
    // the limit.
    mask.mask(cut, max_bytes);
    return cut + "...";
  }
  return {};
}

// mask_ is built from the member api_key_, which must stay declared before it, since the parameter
// has been moved from by then.
TransportNotes::TransportNotes(std::string api_key, Sink sink)
    : api_key_(std::move(api_key)), mask_({api_key_}), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view line) { console::write_line(line); };
}

void TransportNotes::failure(int code, std::string_view text) {
  std::string reason(text);
  // Masked before the cause is formed, so the stored cause holds no more of the key than the line
  // does.
  redact(reason);
  note(cause_key(code, reason), "[bench] transport failure: " + reason + "\n");
}

void TransportNotes::status(std::uint16_t status) {
  if (status != 401 && status != 403) return;
  const std::string head = "[bench] the engine answered HTTP " + std::to_string(status) +
                           (status == 401 ? " (Unauthorized)" : " (Forbidden)") + ": ";
  note("status:" + std::to_string(status),
       head + (api_key_.empty() ? "it wants an API key; set OPENAI_API_KEY to it\n"
                                : "it does not accept the key in OPENAI_API_KEY\n"));
}

void TransportNotes::error_answer(std::uint16_t code, std::string_view body, std::string_view url) {
  if (code == 401 || code == 403) return status(code);
  // Said once: the text of the later ones is not read.
  const std::string cause = "answer:" + std::to_string(code);
  // Only spares the work on the body: two loops may both pass here, and the insert in note() then
  // lets one of them speak.
  if (noted(cause)) return;
  const std::string line = first_text_line(body, 200, mask_);
  // A path the engine does not serve is most often a base URL that is not the engine's root.
  std::string asked;
  if ((code == 404 || code == 405) && !url.empty()) {
    asked = " (to POST " + console::without_credentials(url) + "; is baseUrl the engine's root?)";
  }
  note(cause, "[bench] the engine answered HTTP " + std::to_string(code) + asked +
           (line.empty() ? std::string(" with no text") : ": " + line) + "\n");
}

void TransportNotes::engine_error(std::string_view text) {
  const std::string line = first_text_line(text, 200, mask_);
  note("stream-error:" + line, "[bench] the engine ended a stream with an error: " +
                                   (line.empty() ? std::string("no text") : line) + "\n");
}

void TransportNotes::add_secret(std::string value) {
  if (value.size() < MIN_SECRET_BYTES || value == api_key_) return;
  secrets_.push_back(std::move(value));
  std::vector<std::string> all = secrets_;
  all.push_back(api_key_);
  // Rebuilt from the whole list, as the new mask replaces the old one, key included.
  mask_ = console::SecretMask(all);
}

void TransportNotes::redact(std::string& text) const { mask_.mask(text); }

void TransportNotes::ignored_max_tokens(std::uint32_t max_tokens) {
  note("runaway", "[bench] the engine ignored max_tokens: a stream asked for " +
                      std::to_string(max_tokens) + " tokens went on past " +
                      std::to_string(2 * std::uint64_t{max_tokens} + RUNAWAY_MARGIN) +
                      " output events; it was ended and counted as invalid_completion\n");
}


void TransportNotes::redact_error_body(std::string& body) const {
  mask_.mask(body, ERROR_BODY_LIMIT);
}

bool TransportNotes::noted(const std::string& cause) {
  std::lock_guard lock(mutex_);
  return noted_.contains(cause);
}

void TransportNotes::note(const std::string& cause, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    // Check and insert are one step under the lock, so of several loops with the same cause one
    // goes on. The sink runs after the lock is released and may be called by several threads at
    // once.
    if (!noted_.insert(cause).second) return;
  }
  sink_(line);
}

}  // namespace tavrin::client
