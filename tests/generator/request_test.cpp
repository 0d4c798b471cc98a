/*
 * Pins the bytes and URLs that request building produces, then follows those requests into lists.
 * The first tests compare a body's compact JSON with literal text, so a changed, missing or extra
 * field fails them. The corpus test checks that an image spec alone moves a request from the
 * completions endpoint to chat. The list test hands prepare_requests a builder that logs its calls
 * and fails on one of them, and so can tell what was tried from what was kept; its log is shared
 * by three runs.
 */
#include "generator/request.h"

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "generator/point.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

TEST(RequestTest, TextCompletionBytes) {
  // The one length of 128 goes into both min_tokens and max_tokens, and with ignore_eos it fixes
  // how long the reply is. The expected text lists the keys in sorted order.
  const CompletionRequest r = completion_request("http://h:8000", "m", "Hello", 128, false, {});
  EXPECT_EQ(r.url, "http://h:8000/v1/completions");
  EXPECT_EQ(jsonval::dump_compact(r.body),
            R"({"ignore_eos":true,"max_tokens":128,"min_tokens":128,"model":"m","prompt":"Hello",)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0})");
}

TEST(RequestTest, ChatCompletionBytes) {
  const std::vector<std::string> urls = {"data:image/png;base64,..."};
  const CompletionRequest r = completion_request("https://h", "m", "Hello", 128, true, urls);
  EXPECT_EQ(r.url, "https://h/v1/chat/completions");
  EXPECT_EQ(jsonval::dump_compact(r.body),
            R"({"ignore_eos":true,"max_tokens":128,"messages":[{"content":[{"text":"Hello",)"
            R"("type":"text"},{"image_url":{"url":"data:image/png;base64,..."},)"
            R"("type":"image_url"}],"role":"user"}],"min_tokens":128,"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0})");
}

TEST(RequestTest, PromptsAreEscapedAsJsonStrings) {
  // Quotes, backslashes and control bytes are escaped, and UTF-8 passes through as it is. The last
  // row needs an ordinary literal, since a raw one would not turn \xc3 into a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\t\x01", R"("l1\nl2\t\u0001")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
  };
  for (const auto& [prompt, encoded] : cases) {
    const std::string body =
        jsonval::dump_compact(completion_request("u", "m", prompt, 1, false, {}).body);
    // Matching from the key to the comma after the value compares the whole string, not a prefix.
    // The comma is there because "stream" sorts after "prompt".
    EXPECT_NE(body.find("\"prompt\":" + encoded + ","), std::string::npos) << body;
  }
}

TEST(RequestTest, FromCorpus) {
  corpus::Corpus text;
  const Expected<CompletionRequest> plain = request(text, "http://h", "m", "p", 32);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "http://h/v1/completions");

  corpus::Corpus vision;
  vision.image_spec = suite::v2::ImageSpec{1, 8, 8};
  const Expected<CompletionRequest> first = request(vision, "http://h", "m", "p", 32);
  const Expected<CompletionRequest> second = request(vision, "http://h", "m", "p", 32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->url, "http://h/v1/chat/completions");
  const auto& content = first->body["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[1]["type"], "image_url");
  // Each request carries a fresh image set.
  EXPECT_EQ(vision.image_counter->load(), 2u);
  // Both calls had the same arguments, so only the images can make the bodies differ.
  EXPECT_NE(first->body, second->body);
}

TEST(PrepareRequestsTest, WrapsPromptsAndLengthsAndSkipsFailures) {
  const std::vector<std::string> prompts = {"p0", "p1", "p2"};
  const std::vector<std::uint32_t> lens = {10, 20};
  std::vector<std::pair<std::string, std::uint32_t>> built;
  const RequestBuilder build = [&](std::string_view prompt, std::uint32_t n)
      -> Expected<CompletionRequest> {
    built.emplace_back(prompt, n);
    // The call is logged before this check, so the fourth call fails and still appears in the log.
    if (built.size() == 4) return BenchError::corpus("no image");
    return completion_request("u", "m", prompt, n, false, {});
  };
  // Prompts and lengths wrap separately: place 3 takes prompt 3 % 3 = 0 and length 3 % 2 = 1,
  // giving p0 with 20. The 99 goes unused while there are lengths.
  const auto requests = prepare_requests(5, prompts, lens, 99, build);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"p0", 10}, {"p1", 20}, {"p2", 10}, {"p0", 20}, {"p1", 10}};
  EXPECT_EQ(built, want);
  ASSERT_EQ(requests.size(), 4u);  // the fourth failed and is left out
  EXPECT_EQ(requests[3].max_tokens, 10u);
  EXPECT_NE(requests[3].body.str().find("\"prompt\":\"p1\""), std::string::npos);
  // A share keeps the places of the whole list, the request that failed left out first.
  built.clear();
  // Places 1 and 3 are taken from the four requests that were kept. Counted over the five tries,
  // place 3 would be the failed one.
  const auto share = prepare_requests(5, prompts, lens, 99, build, Share{1, 2});
  ASSERT_EQ(share.size(), 2u);
  EXPECT_EQ(share[0].body, requests[1].body);
  EXPECT_EQ(share[1].body, requests[3].body);
  EXPECT_EQ(built, want);  // each was still tried, in order

  // The log still holds five calls, so these two are the sixth and seventh and neither fails. With
  // no lengths given, 99 applies.
  const auto fixed = prepare_requests(2, prompts, {}, 99, build);
  EXPECT_EQ(fixed[0].max_tokens, 99u);
  EXPECT_EQ(suite::v2::fixed_output_len(suite::v2::LoadProfile::DecodeHeavy), 1024u);
  EXPECT_EQ(suite::v2::fixed_output_len(suite::v2::LoadProfile::Balanced), 256u);
}

TEST(WarmupTest, Prompts) {
  EXPECT_EQ(warmup_prompts(),
            (std::vector<std::string>{"Warmup request 0.", "Warmup request 1.",
                                      "Warmup request 2.", "Warmup request 3.",
                                      "Warmup request 4."}));
}

}  // namespace
}  // namespace tavrin::generator
