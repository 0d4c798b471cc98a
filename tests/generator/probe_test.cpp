/*
 * Feeds a table of hand-built request samples to probe_outcome and checks both the value it
 * returns and the exact diagnostic text it writes. Small builders produce the input samples and
 * the expected results, and the table pairs them under a descriptive name. A result is a
 * measurement, a no-response or an error, and expect_same compares the first two while the test
 * body handles errors. Cases share no state, so their order does not matter.
 */
#include "generator/probe.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::generator {
using namespace stream;
namespace {

using R = RequestFailureReason;

// The fixed ttft_ms of 120.0 is repeated in with_latencies, so the two must change together. The
// token count is set apart from the number of gaps, which lets a case claim 6 tokens with an empty
// gap list.
RequestSample completed(std::uint32_t tokens, std::vector<double> itl, bool short_stop = false) {
  RequestSample s;
  s.ttft_ms = 120.0;
  s.e2el_ms = 400.0;
  s.itl_ms = std::move(itl);
  s.output_tokens = tokens;
  s.completed = true;
  s.short_stop = short_stop;
  return s;
}

// The no_first_token flag decides the expected kind in the table: failures built with it come back
// as ProbeMeasured, those without it as ProbeNoResponse.
RequestSample failed(std::optional<R> reason, bool no_first_token = false) {
  RequestSample s;
  s.failure_reason = reason;
  s.no_first_token = no_first_token;
  // An empty optional compares unequal to an enumerator, so a sample with no reason is not marked
  // as timed out.
  s.timed_out = reason == R::FirstTokenTimeout;
  return s;
}

RequestSample http(std::uint16_t status, std::optional<std::string> body) {
  RequestSample s = failed(R::HttpError);
  s.http_status = status;
  s.error_body = std::move(body);
  return s;
}

// The content of an invalid completion: latencies present, yet not completed.
RequestSample invalid() {
  // Starting from completed() keeps the latencies, so the case proves that their presence alone
  // does not yield a measurement.
  RequestSample s = completed(3, {4.0, 6.0});
  s.completed = false;
  s.failure_reason = R::InvalidCompletion;
  return s;
}

ProbeMeasured measured(std::optional<R> reason, bool timed_out = false) {
  ProbeMeasured m;
  m.failure_reason = reason;
  m.timed_out = timed_out;
  return m;
}

// The HTTP failure reason stays set beside the flag, so a case expecting this checks both.
ProbeMeasured unavailable() {
  ProbeMeasured m = measured(R::HttpError);
  m.profile_unavailable = true;
  return m;
}

ProbeMeasured with_latencies(std::uint32_t tokens, std::optional<double> itl) {
  ProbeMeasured m;
  m.ttft_ms = 120.0;
  m.itl_ms = itl;
  m.output_tokens = tokens;
  return m;
}

// An expected error is given by its payload text.
using Expect = std::variant<ProbeMeasured, ProbeNoResponse, std::string>;

// A failed ASSERT here returns from this helper only, and the caller's loop goes on to the next
// case.
void expect_same(const ProbeOutcome& got, const Expect& want) {
  if (const auto* m = std::get_if<ProbeMeasured>(&want)) {
    const auto* g = std::get_if<ProbeMeasured>(&got);
    ASSERT_NE(g, nullptr) << "expected Measured";
    EXPECT_EQ(g->ttft_ms, m->ttft_ms);
    EXPECT_EQ(g->itl_ms, m->itl_ms);
    EXPECT_EQ(g->output_tokens, m->output_tokens);
    EXPECT_EQ(g->timed_out, m->timed_out);
    EXPECT_EQ(g->profile_unavailable, m->profile_unavailable);
    EXPECT_EQ(g->failure_reason, m->failure_reason);
  } else {
    const auto* g = std::get_if<ProbeNoResponse>(&got);
    ASSERT_NE(g, nullptr) << "expected NoResponse";
    // std::get throws if want holds a string, so callers must deal with expected errors before
    // calling.
    EXPECT_EQ(g->failure_reason, std::get<ProbeNoResponse>(want).failure_reason);
  }
}

TEST(ProbeOutcome, EveryKindOfProbeSample) {
  struct Case {
    const char* name;
    bool vision;
    RequestSample sample;
    Expect want;
    const char* stderr_text;
  };
  const char* const kHttp = "[bench] probe request failed: \"http_error\"\n";
  // The mean gap is expected from 6 tokens up: gaps 1, 2, 3, 4 and 10 sum to 20, and 20 / 5 gives
  // 4.0, while 5 tokens give none. For vision, 404 and 405 mean unavailable by status alone; 400,
  // 415, 422 and 500 also need a body naming both images and non-support, in any letter case, and
  // 503 stays an error. Error text expects the body trimmed at both ends, including the no-break
  // space encoded as C2 A0.
  const std::vector<Case> cases = {
      {"6 tokens: itl is the mean of 5 gaps", false, completed(6, {1, 2, 3, 4, 10}),
       with_latencies(6, 4.0), ""},
      {"5 tokens: no itl", false, completed(5, {1, 2, 3, 4}), with_latencies(5, std::nullopt), ""},
      {"6 tokens but no finite gap: no itl", false, completed(6, {}),
       with_latencies(6, std::nullopt), ""},
      {"short stop counts as completed", true, completed(7, {2, 2, 2, 2, 2, 2}, true),
       with_latencies(7, 2.0), ""},
      {"first content not in time", false, failed(R::FirstTokenTimeout, true),
       measured(R::FirstTokenTimeout, true),
       "[bench] probe request failed: \"first_token_timeout\"\n"},
      {"2xx stream ended without content", false, failed(R::EmptyResponse, true),
       measured(R::EmptyResponse), "[bench] probe request failed: \"empty_response\"\n"},
      {"2xx stream broke without content", false, failed(R::ConnectionInterrupted, true),
       measured(R::ConnectionInterrupted),
       "[bench] probe request failed: \"connection_interrupted\"\n"},
      {"connection failed", false, failed(R::ConnectionFailed),
       ProbeNoResponse{R::ConnectionFailed},
       "[bench] probe request failed: \"connection_failed\"\n"},
      {"content received but invalid", true, invalid(), ProbeNoResponse{R::InvalidCompletion},
       "[bench] probe request failed: \"invalid_completion\"\n"},
      {"stalled after content", false, failed(R::DecodeTimeout), ProbeNoResponse{R::DecodeTimeout},
       "[bench] probe request failed: \"decode_timeout\"\n"},
      {"no reason at all is written as null", false, failed(std::nullopt),
       ProbeNoResponse{std::nullopt}, "[bench] probe request failed: null\n"},
      {"vision 404 whatever the body", true, http(404, "no route"), unavailable(), kHttp},
      {"vision 405 without a body", true, http(405, std::nullopt), unavailable(), kHttp},
      {"vision 400 naming images and non-support in any case", true,
       http(400, "{\"error\":\"IMAGE input is Not Supported\"}"), unavailable(), kHttp},
      {"vision 415 vision unavailable", true, http(415, "Vision unavailable"), unavailable(),
       kHttp},
      {"vision 422 multimodal does not support", true,
       http(422, "this model does not support MultiModal input"), unavailable(), kHttp},
      {"vision 400 naming neither", true, http(400, "  bad request\n"),
       "probe request failed with HTTP 400: bad request", kHttp},
      {"vision 400 naming images only", true, http(400, "image too large"),
       "probe request failed with HTTP 400: image too large", kHttp},
      {"vision 400 naming non-support only", true, http(400, "tools not supported"),
       "probe request failed with HTTP 400: tools not supported", kHttp},
      {"vision 500 naming images and non-support", true,
       http(500, "{\"error\":{\"code\":500,\"message\":\"image input is not supported\"}}"),
       unavailable(), kHttp},
      {"vision 500 naming images only", true, http(500, "image decoder crashed"),
       "probe request failed with HTTP 500: image decoder crashed", kHttp},
      {"vision 503 even with image words", true, http(503, "image not supported"),
       "probe request failed with HTTP 503: image not supported", kHttp},
      {"balanced 404 is an error, never unavailable", false, http(404, "\xC2\xA0Not Found\r\n"),
       "probe request failed with HTTP 404: Not Found", kHttp},
      {"balanced 400 with image words is an error", false, http(400, "image not supported"),
       "probe request failed with HTTP 400: image not supported", kHttp},
      {"error without a body", false, http(503, std::nullopt),
       "probe request failed with HTTP 503: ", kHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream per case keeps one case's diagnostics out of the next comparison.
    std::ostringstream diag;
    Expected<ProbeOutcome> got = probe_outcome(c.vision, c.sample, diag);
    // An empty expected text demands silence, as for completed samples. This runs before the
    // ASSERTs below, which would leave the test and skip the remaining cases.
    EXPECT_EQ(diag.str(), c.stderr_text);
    if (const auto* text = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), BenchError::engine(*text));
    } else {
      ASSERT_TRUE(got.ok());
      expect_same(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tavrin::generator
