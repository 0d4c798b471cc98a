// The prompt corpus of one run: located and read from "<profile>.jsonl", expanded to a fixed
// list of session-tagged prompts, and named by an identity that covers everything shaping
// the requests (prompts, sampled output lengths, synthetic image parameters).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "suite/v2/suite.h"

namespace tavrin::corpus {

// Read-only after loading, except the image counter. Move-only.
struct Corpus {
  // "bench-v2:<profile>[+sampled-s20260711]@<16 lowercase hex digits>"
  std::string identity;
  // Always 1000 entries: "Session <tag>. <file prompt j mod n>".
  std::vector<std::string> prompts;
  // The first prompt of the file, untagged (the capability probe's prompt).
  std::string probe_prompt;
  // Output token count of prompt i at entry i; present (1000 entries) iff `sampled`.
  std::optional<std::vector<std::uint32_t>> output_lens;
  // Present for the vision profile only.
  std::optional<suite::v2::ImageSpec> image_spec;
  // Image sets handed out so far; one relaxed fetch-and-add per next_image_urls() call.
  std::unique_ptr<std::atomic<std::uint64_t>> image_counter =
      std::make_unique<std::atomic<std::uint64_t>>(0);
  // True when the objective is `serving`.
  bool sampled = false;
  suite::v2::LoadProfile profile = suite::v2::LoadProfile::Balanced;

  // The image_spec->count data URLs ("data:image/png;base64,...") of the next image set, each
  // image drawn from a fresh seed; the sequence is the same in every run. Safe to call from
  // many threads. Empty without an image_spec. Defined with the images (image.cpp).
  Expected<std::vector<std::string>> next_image_urls() const;
};

// Loads the corpus for `profile`. `objective` decides only whether output lengths are
// sampled (serving) or fixed; `corpus_dir` is the explicit directory, searched first.
// Fails with a corpus error and nothing partial.
Expected<Corpus> load(suite::v2::LoadProfile profile, std::optional<suite::v2::Objective> objective,
                      const std::optional<std::string>& corpus_dir);

// A directory searched for the corpus file.
struct CorpusDir {
  std::filesystem::path path;
  // What named it ("corpus dir" for the explicit one, "BENCH_CORPUS_DIR"); empty for the
  // built-in places. A named directory that does not exist is an error, never passed over.
  std::string named_by;
};

// The directories searched, in order:
//   1. `corpus_dir`, when given ("" is the working directory);
//   2. $BENCH_CORPUS_DIR, when set and valid UTF-8 (an empty value counts);
//   3. the repository root fixed at build time, joined with
//      "../../apps/controller/api/prompt-corpus/bench-v2";
//   4. "apps/controller/api/prompt-corpus/bench-v2";
//   5. "prompt-corpus/bench-v2" (the corpus shipped with this repository, found from its root);
//   6. the shipped corpus where an installation puts it, found from the running executable's
//      folder ("../share/tavrin-bench/prompt-corpus/bench-v2" in the default layout);
//   7. "prompt-corpus/bench-v2" of the source checkout fixed at build time, so that a build
//      run from outside its checkout finds the checkout's corpus.
std::vector<CorpusDir> corpus_dir_candidates(const std::optional<std::string>& corpus_dir);

// The first of `dirs`, D, for which D / `name` is a regular file (symbolic links followed).
// Errors: a named directory reached in the search that is not a directory (message
// "<named_by> '<path>' does not exist" or "... is not a directory"), or no directory holding
// the file ("no <name> found in any corpus dir (tried '<D1>', '<D2>', ...)").
Expected<std::filesystem::path> find_corpus_file(const std::string& name,
                                                 std::vector<CorpusDir> dirs);

// find_corpus_file of "<profile>.jsonl" over corpus_dir_candidates(corpus_dir).
Expected<std::filesystem::path> resolve_corpus_dir(suite::v2::LoadProfile profile,
                                                   const std::optional<std::string>& corpus_dir);

// First 8 bytes, as 16 lowercase hex digits, of the SHA-256 of: each prompt's bytes then 0x00;
// with lengths, 0x01 "lens" 0x01 then each length as u32 little-endian; with an image spec,
// 0x02 "images:gradient-rgb-v1" 0x02, then count, width, height and the suite seed as u32
// little-endian.
std::string corpus_hash16_with_images(std::span<const std::string> prompts,
                                      const std::optional<std::vector<std::uint32_t>>& output_lens,
                                      const std::optional<suite::v2::ImageSpec>& image_spec);

}  // namespace tavrin::corpus
