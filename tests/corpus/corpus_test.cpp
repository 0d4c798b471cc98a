#include "corpus/corpus.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "corpus/fixture.h"
#include "suite/v2/rng.h"

namespace tavrin::corpus {
namespace {

using suite::v2::ImageSpec;
using suite::v2::LoadProfile;
using suite::v2::Objective;
using testing::TempDir;

constexpr const char* kVisionDecl = R"("images":[{"count":1,"width":336,"height":336}])";

// The digest written out by hand from its definition, independent of the module's code.
std::string reference_hash16(const std::vector<std::string>& prompts,
                             const std::optional<std::vector<std::uint32_t>>& lens,
                             const std::optional<ImageSpec>& spec) {
  std::string bytes;
  const auto le32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  for (const auto& p : prompts) bytes += p + std::string(1, '\0');
  if (lens) {
    bytes += "\x01lens\x01";
    for (auto v : *lens) le32(v);
  }
  if (spec) {
    bytes += std::string("\x02images:gradient-rgb-v1\x02");
    le32(spec->count);
    le32(spec->width);
    le32(spec->height);
    bytes += std::string("\x67\x27\x35\x01", 4);  // 20260711
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return std::string(hex, 16);
}

// Loads `content` written as the profile's file in a fresh directory.
Expected<Corpus> load_text(LoadProfile profile, std::optional<Objective> objective,
                           const std::string& content, const TempDir& dir) {
  dir.write(std::string(suite::v2::profile_name(profile)) + ".jsonl", content);
  return load(profile, objective, dir.str());
}

TEST(CorpusLoad, ExpandsTagsAndSkipsLinesWithoutPrompt) {
  TempDir dir;
  const std::string content =
      "{\"prompt\":\"first\"}\r\n"
      "\n"
      "   \t \n"
      "{\"prompt\":\"\"}\n"
      "{\"other\":1}\n"
      "[1,2]\n"
      "{\"prompt\":7}\n"
      "  {\"prompt\":\"  second \\u00e9 \", \"extra\": {\"nested\": [1]}}  \n"
      "\xE3\x80\x80{\"prompt\":\"third\"}\xC2\xA0";  // Unicode white space, no final line feed
  auto c = load_text(LoadProfile::Balanced, Objective::Interactive, content, dir);
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_EQ(c->prompts.size(), 1000u);
  EXPECT_EQ(c->probe_prompt, "first");
  EXPECT_EQ(c->prompts[0], "Session 184arpy. first");
  EXPECT_EQ(c->prompts[1], "Session h0w7wl.   second \xC3\xA9 ");
  EXPECT_EQ(c->prompts[2], "Session 1ox9z04. third");
  EXPECT_EQ(c->prompts[3], "Session xtptb7. first");
  EXPECT_EQ(c->prompts[999], "Session " + suite::v2::rng::session_tag(999, 20260711) + ". first");
  EXPECT_FALSE(c->sampled);
  EXPECT_FALSE(c->output_lens);
  EXPECT_FALSE(c->image_spec);
  EXPECT_EQ(c->profile, LoadProfile::Balanced);
  EXPECT_EQ(c->image_counter->load(), 0u);
  EXPECT_EQ(c->identity,
            "bench-v2:balanced@" + reference_hash16(c->prompts, std::nullopt, std::nullopt));
}

TEST(CorpusLoad, SinglePromptDiffersOnlyByTag) {
  TempDir dir;
  auto c = load_text(LoadProfile::Balanced, std::nullopt, "{\"prompt\":\"only\"}\n", dir);
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (std::uint32_t j = 0; j < 1000; ++j) {
    ASSERT_EQ(c->prompts[j], "Session " + suite::v2::rng::session_tag(j, 20260711) + ". only");
  }
}

TEST(CorpusLoad, UsesFirstThousandButValidatesEveryLine) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 1200; ++i) content += "{\"prompt\":\"p" + std::to_string(i) + "\"}\n";
  auto c = load_text(LoadProfile::Balanced, std::nullopt, content, dir);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_TRUE(c->prompts[999].ends_with(". p999"));
  EXPECT_TRUE(c->prompts[0].ends_with(". p0"));

  auto bad =
      load_text(LoadProfile::Balanced, std::nullopt, content + "{\"prompt\":\"x\"} junk\n", dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().payload().starts_with("bad line in ")) << bad.error().payload();
}

TEST(CorpusLoad, SampledLengthsChangeSuffixAndDigest) {
  TempDir dir;
  const std::string content = "{\"prompt\":\"a\"}\n{\"prompt\":\"b\"}\n";
  auto serving = load_text(LoadProfile::DecodeHeavy, Objective::Serving, content, dir);
  auto fixed = load_text(LoadProfile::DecodeHeavy, Objective::Interactive, content, dir);
  ASSERT_TRUE(serving.ok() && fixed.ok());
  EXPECT_TRUE(serving->sampled);
  ASSERT_TRUE(serving->output_lens);
  EXPECT_EQ(*serving->output_lens,
            suite::v2::rng::sample_output_lens(LoadProfile::DecodeHeavy, 20260711, 1000));
  EXPECT_EQ(serving->identity,
            "bench-v2:decode_heavy+sampled-s20260711@" +
                reference_hash16(serving->prompts, serving->output_lens, std::nullopt));
  EXPECT_EQ(fixed->identity, "bench-v2:decode_heavy@" +
                                 reference_hash16(fixed->prompts, std::nullopt, std::nullopt));
  EXPECT_EQ(serving->prompts, fixed->prompts);
  EXPECT_NE(serving->identity.substr(serving->identity.size() - 16),
            fixed->identity.substr(fixed->identity.size() - 16));
}

TEST(CorpusLoad, VisionCarriesImageSpecInIdentity) {
  TempDir dir;
  const std::string content = std::string("{\"prompt\":\"look\",") + kVisionDecl + "}\n" + "{" +
                              kVisionDecl + "}\n";  // a declared line without prompt
  auto c = load_text(LoadProfile::Vision, Objective::Serving, content, dir);
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(c->image_spec);
  EXPECT_EQ(*c->image_spec, (ImageSpec{1, 336, 336}));
  EXPECT_EQ(c->identity, "bench-v2:vision+sampled-s20260711@" +
                             reference_hash16(c->prompts, c->output_lens, c->image_spec));
}

TEST(CorpusHash, MatchesReferenceForEverySection) {
  const std::vector<std::string> prompts = {"Session a. x", "", "\xE2\x82\xAC multi\nline"};
  const std::vector<std::uint32_t> lens = {16, 1024, 0xFFFFFFFFu};
  const ImageSpec spec{2, 3, 0x01020304u};
  for (bool with_lens : {false, true}) {
    for (bool with_images : {false, true}) {
      const auto l = with_lens ? std::optional(lens) : std::nullopt;
      const auto s = with_images ? std::optional(spec) : std::nullopt;
      const std::string h = corpus_hash16_with_images(prompts, l, s);
      EXPECT_EQ(h, reference_hash16(prompts, l, s)) << with_lens << with_images;
      EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // Prompt boundaries are part of the stream; one changed character changes the digest.
  const std::string base = corpus_hash16_with_images(prompts, std::nullopt, std::nullopt);
  EXPECT_NE(base, corpus_hash16_with_images(
                      std::vector<std::string>{"Session a. x", "\xE2\x82\xAC multi\nline"},
                      std::nullopt, std::nullopt));
  EXPECT_NE(base, corpus_hash16_with_images(
                      std::vector<std::string>{"Session a. y", "", "\xE2\x82\xAC multi\nline"},
                      std::nullopt, std::nullopt));
  EXPECT_NE(base, corpus_hash16_with_images(prompts, std::vector<std::uint32_t>{}, std::nullopt));
}

struct ErrorCase {
  const char* name;
  LoadProfile profile;
  std::string content;
  std::string prefix;  // the message is prefix + path + suffix
  std::string suffix;
};

// A line with prompt "a" and one image declaration made of `members`.
std::string declared(const std::string& members) {
  return "{\"prompt\":\"a\",\"images\":[{" + members + "}]}\n";
}

TEST(CorpusLoad, ErrorMessages) {
  const std::string decl = "image declaration in ";
  const std::string none = " does not match None";
  const std::string some = " does not match Some(ImageSpec { count: 1, width: 336, height: 336 })";
  const std::string ok_members = R"("count":1,"width":336,"height":336)";
  const ErrorCase cases[] = {
      {"not utf-8", LoadProfile::Balanced, "{\"prompt\":\"\xFF\"}\n", "read ",
       ": stream did not contain valid UTF-8"},
      {"only blank and promptless lines", LoadProfile::Balanced,
       "\n  \n{\"prompt\":\"\"}\n{\"x\":1}\n\"text\"\n", "no prompts in ", ""},
      {"empty file", LoadProfile::Balanced, "", "no prompts in ", ""},
      {"declaration on a text profile", LoadProfile::Balanced, declared(R"("count":5)"), decl,
       none},
      {"declaration checked before prompt", LoadProfile::PrefillHeavy,
       "{\"prompt\":\"a\"}\n{\"images\":[1]}\n", decl, none},
      {"vision without declaration", LoadProfile::Vision, "{\"prompt\":\"a\"}\n", decl, some},
      {"vision count as float", LoadProfile::Vision,
       declared(R"("count":1.0,"width":336,"height":336)"), decl, some},
      {"vision width as string", LoadProfile::Vision,
       declared(R"("count":1,"width":"336","height":336)"), decl, some},
      {"vision other size", LoadProfile::Vision, declared(R"("count":1,"width":337,"height":336)"),
       decl, some},
      {"vision width beyond 32 bits", LoadProfile::Vision,
       declared(R"("count":1,"width":4294967632,"height":336)"), decl, some},
      {"vision negative count", LoadProfile::Vision,
       declared(R"("count":-1,"width":336,"height":336)"), decl, some},
      {"vision missing height", LoadProfile::Vision, declared(R"("count":1,"width":336)"), decl,
       some},
      {"vision two declarations", LoadProfile::Vision, declared(ok_members + "},{" + ok_members),
       decl, some},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = load_text(c.profile, std::nullopt, c.content, dir);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string file = std::string(suite::v2::profile_name(c.profile)) + ".jsonl";
    EXPECT_EQ(r.error().kind(), ErrorKind::CorpusLoad) << c.name;
    EXPECT_EQ(r.error().payload(), c.prefix + (dir.path() / file).string() + c.suffix) << c.name;
  }
  // The same declaration is what a vision line must carry.
  TempDir dir;
  EXPECT_TRUE(load_text(LoadProfile::Vision, std::nullopt, declared(ok_members), dir).ok());
}

TEST(CorpusLoad, BadLineNamesReaderError) {
  using namespace std::string_literals;
  const std::string lines[] = {"{\"prompt\":\"a\"} {\"prompt\":\"b\"}",
                               "{\"prompt\":\"a\"} x",
                               "not json",
                               "{\"prompt\":\"a\"",
                               "1 2",
                               "{\"prompt\":\"a\",}",
                               "{\"prompt\":\"a\tb\"}",  // raw control character
                               "{\"prompt\":\"a\"}\0"s};
  for (const std::string& line : lines) {
    TempDir dir;
    auto r = load_text(LoadProfile::Balanced, std::nullopt,
                       std::string("{\"prompt\":\"ok\"}\n") + line + "\n", dir);
    ASSERT_FALSE(r.ok()) << line;
    const std::string prefix = "bad line in " + (dir.path() / "balanced.jsonl").string() + ": ";
    EXPECT_TRUE(r.error().payload().starts_with(prefix)) << r.error().payload();
    EXPECT_GT(r.error().payload().size(), prefix.size()) << line;
    EXPECT_TRUE(r.error().display().starts_with("corpus error: bad line in ")) << line;
  }
}

// The reader's complaint names the file's own line and column, counting blank lines and the
// white space trimmed before the value.
TEST(CorpusLoad, BadLineIsPlacedInTheFile) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::string position;  // what follows "bad line in <path>: "
  };
  const std::string ok = "{\"prompt\":\"ok\"}\n";
  const Case cases[] = {
      {ok + ok + "{\"prompt\":\"a\"} x\n", "parse error at line 3, column 16: "},
      {ok + "\n   \n  \t{\"prompt\":\"a\"} x\r\n" + ok, "parse error at line 4, column 19: "},
      {ok + "\r\n{\"prompt\":\"a\"\n", "parse error at line 3, column 14: "},
      {"\xE3\x80\x80nope\n", "parse error at line 1, column 5: "},  // after a 3-byte space
      {ok + "{\"prompt\":\"a\0\"}"s, "parse error at line 2, column 13: unexpected NUL byte"},
      {ok + ok + ok + "{\"n\":1e999}\n", "parse error at line 4: "},  // no column named
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto r = load_text(LoadProfile::Balanced, std::nullopt, c.content, dir);
    ASSERT_FALSE(r.ok()) << c.content;
    const std::string prefix =
        "bad line in " + (dir.path() / "balanced.jsonl").string() + ": " + c.position;
    EXPECT_TRUE(r.error().payload().starts_with(prefix)) << r.error().payload();
    EXPECT_EQ(r.error().payload().find("line 1,", prefix.size()), std::string::npos)
        << r.error().payload();
  }
}

TEST(CorpusLoad, NonDeclarationsOfImagesPass) {
  const char* lines[] = {
      "{\"prompt\":\"a\",\"images\":[]}",
      "{\"prompt\":\"a\",\"images\":{\"count\":1}}",
      "{\"prompt\":\"a\",\"images\":[{},{}]}",
      "{\"prompt\":\"a\",\"images\":null}",
      // An integer beyond 64 bits elsewhere on the line is still valid JSON.
      "{\"prompt\":\"a\",\"n\":123456789012345678901234567890}",
  };
  for (const char* line : lines) {
    TempDir dir;
    auto r = load_text(LoadProfile::Balanced, std::nullopt, std::string(line) + "\n", dir);
    EXPECT_TRUE(r.ok()) << line << ": " << r.error().display();
    if (r.ok()) {
      EXPECT_EQ(r->probe_prompt, "a");
    }
  }
}

}  // namespace
}  // namespace tavrin::corpus
