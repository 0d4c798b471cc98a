// corpus_gen <out-dir>
//
// Writes the shipped prompt corpus: one "<profile>.jsonl" per load profile, each line
// {"prompt": ...} (vision lines also declare their one 336 x 336 image). The prompts are
// composed from the project's own word lists and sentence templates (vocabulary.h) by a
// seeded generator, so running it again gives byte-identical files. Prompt lengths approach
// the profile's input size at about four characters a token.
//
// Regenerate from the repository root:
//   cmake --build <build-dir> --target corpus_gen && <build-dir>/tools/corpus_gen/corpus_gen
//   prompt-corpus/bench-v2

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "jsonval/jsonval.h"
#include "suite/v2/rng.h"
#include "suite/v2/suite.h"
#include "vocabulary.h"

namespace tavrin::corpus_gen {
namespace {

using suite::v2::LoadProfile;

// Expands templates with seeded picks from the word lists.
class Composer {
 public:
  explicit Composer(std::uint32_t seed) : uniform_(seed) {}

  double uniform() { return uniform_.next(); }
  std::size_t below(std::size_t n) {
    return static_cast<std::size_t>(uniform() * static_cast<double>(n));
  }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

  // `text` with every "{slot}" replaced by an expanded pick from its list.
  std::string expand(std::string_view text) {
    std::string out;
    while (!text.empty()) {
      const std::size_t open = text.find('{');
      out.append(text.substr(0, open));
      if (open == std::string_view::npos) break;
      const std::size_t close = text.find('}', open);
      out.append(slot(text.substr(open + 1, close - open - 1)));
      text.remove_prefix(close + 1);
    }
    return out;
  }

  std::string pick(std::string_view list_name) { return slot(list_name); }

 private:
  std::string slot(std::string_view name) {
    const bool capital = std::isupper(static_cast<unsigned char>(name.front()));
    std::string key(name);
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    for (const NamedList& l : kLists) {
      if (l.name != key) continue;
      std::string s = expand(l.list[below(l.list.size())]);
      if (capital) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      return s;
    }
    std::cerr << "corpus_gen: unknown slot " << name << "\n";
    std::exit(2);
  }

  suite::v2::rng::Mulberry32 uniform_;
};

// Paragraphs of 3 to 6 sentences until no sentence fits in `budget` characters (a few picks
// are tried before giving up); with `section_chars`, a heading "## Section <n>" (n from 2)
// after about every that many characters.
std::string body(Composer& c, std::size_t budget, std::size_t section_chars) {
  std::string out;
  std::size_t section = 0, in_paragraph = 0, paragraph_len = c.between(3, 6);
  for (;;) {
    std::string sep = out.empty() ? "" : " ";
    if (in_paragraph == paragraph_len) {
      sep = "\n\n";
      if (section_chars && out.size() >= (section + 1) * section_chars) {
        sep += "## Section " + std::to_string(section + 2) + ": " + c.pick("thing") + "\n\n";
      }
    }
    std::string next;
    for (int attempt = 0; attempt < 8 && next.empty(); ++attempt) {
      next = c.pick("sentence");
      if (out.size() + sep.size() + next.size() > budget) next.clear();
    }
    if (next.empty()) return out;
    if (in_paragraph == paragraph_len) {
      if (sep.size() > 2) ++section;
      in_paragraph = 0;
      paragraph_len = c.between(3, 6);
    }
    out += sep + next;
    ++in_paragraph;
  }
}

struct ProfileRecipe {
  LoadProfile profile;
  std::size_t prompts;
  std::size_t target_chars;  // about four characters a token
  std::uint32_t seed;
};

// One prompt: a framing head, a body filling 90-100 % of the target, and a closing ask.
std::string prompt(Composer& c, const ProfileRecipe& r) {
  const std::size_t budget = static_cast<std::size_t>(r.target_chars * (0.9 + 0.1 * c.uniform()));
  std::string head, tail;
  std::size_t sections = 0;
  switch (r.profile) {
    case LoadProfile::Balanced:
      head = c.expand(
          "Below is {doc} from {topic}. Please read it and answer the question at the end.\n\n");
      tail = c.expand("\n\nQuestion: {question}");
      break;
    case LoadProfile::PrefillHeavy:
      head = c.expand("Read {doc} about {topic}, given below.\n\n## Section 1: {thing}\n\n");
      tail = c.expand("\n\nTask: {long_task}");
      sections = 2400;
      break;
    case LoadProfile::DecodeHeavy:
      head = c.expand(
          "Write a {form} about {topic} for {audience}. Cover {aspect}, {aspect} and {aspect}. "
          "Background: ");
      tail = " Be thorough, use headings, and do not stop early.";
      break;
    case LoadProfile::ContextMax:
      head = c.expand(
          "What follows is {doc} about {topic}, long and arranged in sections.\n\n## Section 1: "
          "{thing}\n\n");
      tail = c.expand("\n\nUsing only the document above: {long_task} Then answer: {question}");
      sections = 3000;
      break;
    case LoadProfile::Vision:
      head = c.expand("{image_ask}\n\nSome background: {image_context} ");
      tail = c.expand("\n\nFinally: {question}");
      break;
  }
  const std::size_t fixed = head.size() + tail.size();
  return head + body(c, budget > fixed ? budget - fixed : 0, sections) + tail;
}

jsonval::Json line(const std::string& text, LoadProfile profile) {
  jsonval::Json j = {{"prompt", text}};
  if (const auto spec = suite::v2::image_spec(profile)) {
    j["images"] = jsonval::Json::array(
        {{{"count", spec->count}, {"height", spec->height}, {"width", spec->width}}});
  }
  return j;
}

constexpr ProfileRecipe kRecipes[] = {
    {LoadProfile::Balanced, 400, 1024, 0xB0A1u},   {LoadProfile::PrefillHeavy, 250, 8192, 0xB0A2u},
    {LoadProfile::DecodeHeavy, 400, 512, 0xB0A3u}, {LoadProfile::ContextMax, 200, 32768, 0xB0A4u},
    {LoadProfile::Vision, 300, 1024, 0xB0A5u},
};

}  // namespace
}  // namespace tavrin::corpus_gen

int main(int argc, char** argv) {
  using namespace tavrin::corpus_gen;
  if (argc != 2) {
    std::cerr << "usage: corpus_gen <out-dir>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const ProfileRecipe& r : kRecipes) {
    const auto path = dir / (std::string(tavrin::suite::v2::profile_name(r.profile)) + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    Composer c(r.seed);
    for (std::size_t i = 0; i < r.prompts; ++i) {
      out << tavrin::jsonval::dump_compact(line(prompt(c, r), r.profile)) << '\n';
    }
    if (!out.flush()) {
      std::cerr << "corpus_gen: cannot write " << path.string() << "\n";
      return 1;
    }
  }
  return 0;
}
