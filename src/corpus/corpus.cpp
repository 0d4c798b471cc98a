#include "corpus/corpus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "corpus/lines.h"
#include "files/files.h"
#include "jsonval/jsonval.h"
#include "suite/v2/rng.h"

namespace tavrin::corpus {

namespace fs = std::filesystem;
using suite::v2::ImageSpec;
using suite::v2::LoadProfile;

namespace {

std::string file_name(LoadProfile profile) {
  return std::string(suite::v2::profile_name(profile)) + ".jsonl";
}

// The system's description of an error number, with the number: "... (os error 2)".
// The whole file in a buffer padded for the JSON reader; `size` bytes are the file.
struct FileText {
  simdjson::padded_string text;
  std::size_t size = 0;
};

Expected<FileText> read_file(const fs::path& path) {
  const auto fail = [&](const std::string& why) {
    return BenchError::corpus("read " + path.string() + ": " + why);
  };
  // A corpus file is a few MiB; a FIFO or a device in its place is refused before it is read.
  Expected<files::File> opened =
      files::open_regular(path, std::uint64_t{1} << 30, {ErrorKind::CorpusLoad, "read "});
  if (!opened) return opened.take_error();
  files::File f = std::move(opened).value();
  std::error_code ec;
  const std::uintmax_t expected = fs::file_size(path, ec);
  // One byte of room beyond the expected size lets the first read meet the end of the file;
  // a file that grows meanwhile is still read to its end, in larger steps.
  FileText out{simdjson::padded_string(ec ? 4096 : expected + 1), 0};
  for (;;) {
    if (out.size == out.text.size()) {
      simdjson::padded_string bigger(out.text.size() * 2);
      std::memcpy(bigger.data(), out.text.data(), out.size);
      out.text.swap(bigger);
    }
    const std::size_t got =
        std::fread(out.text.data() + out.size, 1, out.text.size() - out.size, f.get());
    out.size += got;
    if (got == 0) break;
  }
  if (std::ferror(f.get())) return fail(os_error_text(errno));
  if (!simdjson::validate_utf8(out.text.data(), out.size)) {
    return fail("stream did not contain valid UTF-8");
  }
  return out;
}

// "Session <tag of j>. " + prompt.
std::string tagged(std::size_t j, std::string_view prompt) {
  const std::string tag =
      suite::v2::rng::session_tag(static_cast<std::uint32_t>(j), suite::v2::kSuiteSeed);
  std::string s;
  s.reserve(8 + tag.size() + 2 + prompt.size());
  s.append("Session ").append(tag).append(". ").append(prompt);
  return s;
}

// The file prompt inside tagged(j, prompt).
std::string_view untagged(std::size_t j, const std::string& tagged_prompt) {
  const std::size_t tag_len =
      suite::v2::rng::session_tag(static_cast<std::uint32_t>(j), suite::v2::kSuiteSeed).size();
  return std::string_view(tagged_prompt).substr(8 + tag_len + 2);
}

// Tagged prompts j = 0 .. count-1 from the file's prompts (file prompt j mod n). The first
// min(n, count) are tagged while the file is read, so each prompt is copied once.
struct Expansion {
  std::vector<std::string> prompts;
  std::size_t file_prompts = 0;
};

// The reader's complaint about the trimmed `line` of the file line `raw`, placed in the file:
// "parse error at line 7, column 12: <what the reader says>" (no column when it named none).
std::string bad_line_text(std::string_view raw, std::string_view line, std::size_t line_number,
                          const LineError& error) {
  std::string out = "parse error at line " + std::to_string(line_number);
  if (error.column != 0) {
    const auto lead = static_cast<std::size_t>(line.data() - raw.data());
    out += ", column " + std::to_string(lead + error.column);
  }
  return out + ": " + error.message;
}

// Every non-blank line is parsed and its image declaration checked against `expected`.
Expected<Expansion> read_prompts(const FileText& file, const std::string& shown,
                                 const std::optional<ImageSpec>& expected, std::size_t count) {
  Expansion out;
  out.prompts.reserve(count);
  LineParser parser;
  LineFields fields;
  LineError error;
  const std::string_view text(file.text.data(), file.size);
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    const std::string_view line = jsonval::trim_unicode_space(raw);
    start = end + 1;
    ++line_number;
    if (line.empty()) continue;
    if (!parser.parse(line, fields, error)) {
      return BenchError::corpus("bad line in " + shown + ": " +
                                bad_line_text(raw, line, line_number, error));
    }
    const bool fits =
        expected ? fields.declared && *fields.declared == *expected : !fields.declares_images;
    if (!fits) {
      return BenchError::corpus("image declaration in " + shown + " does not match " +
                                suite::v2::image_spec_debug(expected));
    }
    if (fields.prompt.empty()) continue;
    if (out.prompts.size() < count)
      out.prompts.push_back(tagged(out.prompts.size(), fields.prompt));
    ++out.file_prompts;
  }
  if (out.file_prompts == 0) return BenchError::corpus("no prompts in " + shown);
  // Capacity was reserved, so the sources stay in place while the list grows.
  for (std::size_t j = out.file_prompts; j < count; ++j) {
    const std::size_t k = j % out.file_prompts;
    out.prompts.push_back(tagged(j, untagged(k, out.prompts[k])));
  }
  return out;
}

bool valid_utf8(const char* s) {
  return simdjson::validate_utf8(s, std::strlen(s));
}

}  // namespace

namespace {

// The corpus installed beside the executable: the running program's own folder (from
// /proc/self/exe) joined with the install layout's path from bin to the corpus. None when the
// program's path cannot be read.
std::optional<fs::path> installed_corpus_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return (exe.parent_path() / TAVRIN_CORPUS_FROM_BIN).lexically_normal();
}

// Whether a named directory can be searched; "" is the working directory.
Status check_named_dir(const CorpusDir& dir) {
  const fs::path path = dir.path.empty() ? fs::path(".") : dir.path;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return ok_status();
  const bool exists = fs::exists(path, ec);
  return BenchError::corpus(dir.named_by + " '" + dir.path.string() + "' " +
                            (exists ? "is not a directory" : "does not exist"));
}

}  // namespace

std::vector<CorpusDir> corpus_dir_candidates(const std::optional<std::string>& corpus_dir) {
  std::vector<CorpusDir> dirs;
  if (corpus_dir) dirs.push_back({*corpus_dir, "corpus dir"});
  if (const char* env = std::getenv("BENCH_CORPUS_DIR"); env && valid_utf8(env)) {
    dirs.push_back({env, "BENCH_CORPUS_DIR"});
  }
  dirs.push_back(
      {fs::path(TAVRIN_SOURCE_DIR) / "../../apps/controller/api/prompt-corpus/bench-v2", {}});
  dirs.push_back({"apps/controller/api/prompt-corpus/bench-v2", {}});
  dirs.push_back({"prompt-corpus/bench-v2", {}});
  if (auto installed = installed_corpus_dir()) dirs.push_back({std::move(*installed), {}});
  // Last: the corpus of the checkout this program was built from, so that a build run from
  // another folder (build/tavrin-bench called from elsewhere) still finds it.
  dirs.push_back({fs::path(TAVRIN_SOURCE_DIR) / "prompt-corpus/bench-v2", {}});
  return dirs;
}

Expected<fs::path> find_corpus_file(const std::string& name, std::vector<CorpusDir> dirs) {
  std::string tried;
  for (CorpusDir& dir : dirs) {
    if (!dir.named_by.empty()) {
      if (Status usable = check_named_dir(dir); !usable) return usable.take_error();
    }
    std::error_code ec;
    if (fs::is_regular_file(dir.path / name, ec)) return std::move(dir.path);
    if (!tried.empty()) tried += ", ";
    tried.append("'").append(dir.path.string()).append("'");
  }
  return BenchError::corpus("no " + name + " found in any corpus dir (tried " + tried + ")");
}

Expected<fs::path> resolve_corpus_dir(LoadProfile profile,
                                      const std::optional<std::string>& corpus_dir) {
  return find_corpus_file(file_name(profile), corpus_dir_candidates(corpus_dir));
}

Expected<Corpus> load(LoadProfile profile, std::optional<suite::v2::Objective> objective,
                      const std::optional<std::string>& corpus_dir) {
  const std::string name = file_name(profile);
  Expected<fs::path> dir = resolve_corpus_dir(profile, corpus_dir);
  if (!dir) return dir.take_error();
  const fs::path path = *dir / name;
  const std::string shown = path.string();

  auto file = read_file(path);
  if (!file) return file.take_error();
  const std::optional<ImageSpec> spec = suite::v2::image_spec(profile);
  constexpr std::size_t n = suite::v2::kCorpusConversations;
  auto expansion = read_prompts(*file, shown, spec, n);
  if (!expansion) return expansion.take_error();

  Corpus c;
  c.profile = profile;
  c.sampled = objective && suite::v2::sampled_output_lens(*objective);
  c.prompts = std::move(expansion->prompts);
  c.probe_prompt = std::string(untagged(0, c.prompts.front()));
  if (c.sampled)
    c.output_lens = suite::v2::rng::sample_output_lens(profile, suite::v2::kSuiteSeed, n);
  c.image_spec = spec;
  const std::string suffix =
      c.sampled ? "+sampled-s" + std::to_string(suite::v2::kSuiteSeed) : std::string();
  c.identity = std::string(suite::v2::kSuite) + ":" +
               std::string(suite::v2::profile_name(profile)) + suffix + "@" +
               corpus_hash16_with_images(c.prompts, c.output_lens, c.image_spec);
  return c;
}

}  // namespace tavrin::corpus
