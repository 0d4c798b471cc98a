// Whole runs against engines whose connections behave as real servers' do: closing after every
// stream although they announce keep-alive, holding the body open after "[DONE]", wanting an
// API key, or not being reachable at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A request sent as the engine closes the connection never reached it: it is sent again on a
// new connection, so no point loses a request, whether the close comes at once or a little
// later (when the next request is already on its way).
TEST(Connections, CloseAfterEachStreamLosesNoRequest) {
  for (const char* delay_ms : {"0", "2"}) {
    SCOPED_TRACE(std::string("close after ") + delay_ms + " ms");
    SimEngine engine({"--no-delay", "--close-after-stream", delay_ms});
    WorkDir dir;
    const auto run =
        run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 64)));
    ASSERT_EQ(run.status, 0) << run.err;
    const json result = result_line(run);
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["status"], "ok");
    const auto points = point_lines(run);
    ASSERT_EQ(points.size(), 2u);  // concurrency 1 and 64
    for (const json& point : points) {
      const json& summary = point["summary"];
      EXPECT_EQ(summary["failure_counts"], json::object()) << point.dump();
      EXPECT_EQ(summary["completed"].get<double>(), point["num_prompts"].get<double>())
          << point.dump();
    }
    EXPECT_EQ(count(run.err, "transport failure"), 0u) << run.err;
  }
}

// A body held open after "[DONE]" does not hold the closed loop: at concurrency 1 the next
// request starts as the sample completes, so the point's rate is one over the mean latency.
TEST(Connections, BodyHeldAfterDoneDoesNotSlowTheLoop) {
  // About 20 ms a request, far below the 500 ms hold.
  SimEngine engine({"--hold-after-done-ms", "500", "--base-step-ms", "0.08", "--per-seq-step-ms",
                    "0", "--prefill-ms-per-1k", "0"});
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)));
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  ASSERT_EQ(result["metrics"]["ladder"].size(), 1u);
  const json& stats = result["metrics"]["ladder"][0]["result"];
  EXPECT_EQ(stats["failure_counts"], json::object());
  const double rate = stats["request_throughput"];
  const double e2el_s = stats["mean_e2el_ms"].get<double>() / 1000.0;
  EXPECT_NEAR(rate * e2el_s, 1.0, 0.03) << stats.dump();
}

// The key in OPENAI_API_KEY goes with every request (the engine answers none without it, the
// capacity reads included) and appears in no output.
TEST(Connections, ApiKeyIsSentAndNeverShown) {
  const std::string key = "sk-e2e-7f3a9c";
  SimEngine engine({"--no-delay", "--api-key", key});
  WorkDir dir;
  const auto args = bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 2));
  const auto run = run_bench(args, {{"OPENAI_API_KEY", key}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  EXPECT_TRUE(result["columns"]["kv_capacity"].is_number()) << result["columns"].dump();
  for (const json& point : point_lines(run)) {
    EXPECT_EQ(point["summary"]["failure_counts"], json::object());
  }
  EXPECT_EQ(run.out.find(key), std::string::npos);
  EXPECT_EQ(run.err.find(key), std::string::npos);

  // Refused: the cause is said once, however many requests met it; the key is still not shown.
  struct Case {
    std::string env_key;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"",
       "[bench] the engine answered HTTP 401 (Unauthorized): it wants an API key; set "
       "OPENAI_API_KEY to it\n"},
      {key + "x",
       "[bench] the engine answered HTTP 401 (Unauthorized): it does not accept the "
       "key in OPENAI_API_KEY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env_key.empty() ? "no key" : "wrong key");
    const auto refused = run_bench(args, {{"OPENAI_API_KEY", c.env_key}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(count(refused.err, c.line), 1u) << refused.err;
    EXPECT_EQ(refused.err.find(key), std::string::npos);
    EXPECT_EQ(refused.out.find(key), std::string::npos);
  }
}

// Every failed request is a connection failure; the transport's own reason is said once.
TEST(Connections, TransportFailureSaysWhy) {
  std::string closed_url;
  {
    SimEngine gone;
    closed_url = gone.base_url();
  }
  SimEngine plain({"--no-delay"});
  std::string tls_to_plain = plain.base_url();
  tls_to_plain.replace(0, 4, "https");
  struct Case {
    std::string url;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {closed_url, "Connection refused"},
      {tls_to_plain, "SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WorkDir dir;
    const auto run = run_bench(bench_args(dir, make_job(c.url, "balanced", "throughput", 1)));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count(run.err, "[bench] transport failure: "), 1u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("connection_failed"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tavrin::e2e
