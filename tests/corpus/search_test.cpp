#include <gtest/gtest.h>

#include <set>
#include <string>

#include "corpus/corpus.h"
#include "corpus/fixture.h"

namespace tavrin::corpus {
namespace {

using suite::v2::LoadProfile;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kEnv = "BENCH_CORPUS_DIR";

TEST(CorpusSearch, CandidatesInOrder) {
  ScopedEnv env(kEnv, "/from/env");
  const auto dirs = corpus_dir_candidates(std::string("explicit"));
  ASSERT_EQ(dirs.size(), 7u);
  EXPECT_EQ(dirs[0].path, fs::path("explicit"));
  EXPECT_EQ(dirs[1].path, fs::path("/from/env"));
  EXPECT_EQ(dirs[2].path,
            fs::path(TAVRIN_SOURCE_DIR) / "../../apps/controller/api/prompt-corpus/bench-v2");
  EXPECT_EQ(dirs[3].path, fs::path("apps/controller/api/prompt-corpus/bench-v2"));
  EXPECT_EQ(dirs[4].path, fs::path("prompt-corpus/bench-v2"));
  // The installed corpus, relative to this program's folder.
  EXPECT_EQ(dirs[5].path.filename(), "bench-v2");
  // Last, the corpus of the checkout the program was built from.
  EXPECT_EQ(dirs[6].path, fs::path(TAVRIN_SOURCE_DIR) / "prompt-corpus/bench-v2");
  for (std::size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ(dirs[i].named_by.empty(), i >= 2);

  ScopedEnv unset(kEnv, std::nullopt);
  EXPECT_EQ(corpus_dir_candidates(std::nullopt).size(), 5u);
  ScopedEnv empty(kEnv, "");
  EXPECT_EQ(corpus_dir_candidates(std::nullopt).front().path, fs::path(""));
  ScopedEnv not_utf8(kEnv, "\xFF\xFE");
  EXPECT_EQ(corpus_dir_candidates(std::nullopt).size(), 5u);
}

TEST(CorpusSearch, ExplicitDirWinsOnlyWhenItHoldsTheFile) {
  TempDir explicit_dir, env_dir, cwd;
  ScopedCwd in(cwd.path());
  ScopedEnv env(kEnv, env_dir.str());
  env_dir.write("balanced.jsonl", "{\"prompt\":\"env\"}\n");
  env_dir.write("vision.jsonl", "{\"prompt\":\"env\"}\n");
  explicit_dir.write("balanced.jsonl", "{\"prompt\":\"explicit\"}\n");

  auto c = load(LoadProfile::Balanced, std::nullopt, explicit_dir.str());
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->probe_prompt, "explicit");
  EXPECT_EQ(*resolve_corpus_dir(LoadProfile::Vision, explicit_dir.str()), env_dir.path());
  // A named folder that is not there is an error, even when a later candidate holds the file.
  const std::string gone = (explicit_dir.path() / "gone").string();
  EXPECT_EQ(resolve_corpus_dir(LoadProfile::Vision, gone).error().payload(),
            "corpus dir '" + gone + "' does not exist");

  // A directory or a dangling link with the file's name does not count; a link to a file does.
  fs::create_directory(explicit_dir.path() / "decode_heavy.jsonl");
  env_dir.write("decode_heavy.jsonl", "{\"prompt\":\"env\"}\n");
  EXPECT_EQ(*resolve_corpus_dir(LoadProfile::DecodeHeavy, explicit_dir.str()), env_dir.path());
  fs::create_symlink(explicit_dir.path() / "missing", explicit_dir.path() / "context_max.jsonl");
  EXPECT_EQ(*resolve_corpus_dir(LoadProfile::ContextMax, explicit_dir.str()),
            fs::path(TAVRIN_SOURCE_DIR) / "prompt-corpus/bench-v2");
  fs::create_symlink(env_dir.path() / "balanced.jsonl",
                     explicit_dir.path() / "prefill_heavy.jsonl");
  EXPECT_EQ(*resolve_corpus_dir(LoadProfile::PrefillHeavy, explicit_dir.str()),
            explicit_dir.path());
}

TEST(CorpusSearch, RelativeCandidatesAndEmptyDirMeanWorkingDirectory) {
  TempDir cwd;
  ScopedCwd in(cwd.path());
  ScopedEnv env(kEnv, std::nullopt);

  // Nothing below the working directory: the corpus of the checkout this was built from.
  EXPECT_EQ(*resolve_corpus_dir(LoadProfile::Balanced, std::nullopt),
            fs::path(TAVRIN_SOURCE_DIR) / "prompt-corpus/bench-v2");
  EXPECT_EQ(find_corpus_file("balanced.jsonl", {{"a", {}}, {"b/c", {}}}).error().payload(),
            "no balanced.jsonl found in any corpus dir (tried 'a', 'b/c')");

  cwd.write("prompt-corpus/bench-v2/balanced.jsonl", "{\"prompt\":\"shipped\"}\n");
  auto shipped = load(LoadProfile::Balanced, std::nullopt, std::nullopt);
  ASSERT_TRUE(shipped.ok()) << shipped.error().display();
  EXPECT_EQ(shipped->probe_prompt, "shipped");

  cwd.write("apps/controller/api/prompt-corpus/bench-v2/balanced.jsonl", "{\"prompt\":\"apps\"}\n");
  EXPECT_EQ(load(LoadProfile::Balanced, std::nullopt, std::nullopt)->probe_prompt, "apps");

  cwd.write("balanced.jsonl", "{\"prompt\":\"here\"}\n");
  EXPECT_EQ(load(LoadProfile::Balanced, std::nullopt, std::string())->probe_prompt, "here");
  // Paths in messages are the joined path as given: here just the file name.
  cwd.write("balanced.jsonl", "{\"prompt\":\"\"}\n");
  EXPECT_EQ(load(LoadProfile::Balanced, std::nullopt, std::string()).error().payload(),
            "no prompts in balanced.jsonl");
}

// The corpus shipped with the repository is found from its root and loads for every profile.
TEST(ShippedCorpus, LoadsForEveryProfile) {
  ScopedCwd in(TAVRIN_SOURCE_DIR);
  ScopedEnv env(kEnv, std::nullopt);
  for (LoadProfile p : suite::v2::kAllProfiles) {
    auto c = load(p, suite::v2::Objective::Serving, std::nullopt);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(*resolve_corpus_dir(p, std::nullopt), fs::path("prompt-corpus/bench-v2"));
    EXPECT_TRUE(c->identity.starts_with("bench-v2:" + std::string(suite::v2::profile_name(p)) +
                                        "+sampled-s20260711@"));
    EXPECT_EQ(c->image_spec.has_value(), p == LoadProfile::Vision);
    // At least 200 distinct prompts in the file.
    std::set<std::string> distinct;
    for (int j = 0; j < 200; ++j)
      distinct.insert(c->prompts[j].substr(c->prompts[j].find(". ") + 2));
    EXPECT_EQ(distinct.size(), 200u);
  }
}

}  // namespace
}  // namespace tavrin::corpus
