// What a person meets first: a run made of flags alone, a job file kept with --print-job, typos
// and URL mistakes said before anything is sent, and a probe that leaves no measured prompt in
// the engine's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

const std::string kExamples = TAVRIN_EXAMPLES_DIR;

std::vector<json> recorded(SimEngine& engine) {
  std::vector<json> out;
  const json doc = json::parse(engine.get("/admin/requests"));
  for (const json& r : doc["requests"]) {
    out.push_back({{"path", r["path"]}, {"body", json::parse(r["body"].get<std::string>())}});
  }
  return out;
}

// The flags make the job a file would: the same requests reach the engine, in the same order,
// and --print-job writes that job as a file to keep.
TEST(FirstHour, FlagsAndTheJobTheyPrintSendTheSameRequests) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  WorkDir dir;
  const std::vector<std::string> flags = {
      "run",          "--url",      engine.base_url(), "--model",         "sim-model",
      "--concurrency", "1,3",       "--requests",      "12",              "--input-tokens",
      "64",           "--output-tokens", "8"};
  const BenchOutput by_flags = run_bench(flags);
  ASSERT_EQ(by_flags.status, 0) << by_flags.err;
  const std::vector<json> sent = recorded(engine);
  ASSERT_GT(sent.size(), 2u * 12u);
  const std::vector<json> points = point_lines(by_flags);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["concurrency"], 1);
  EXPECT_EQ(points[1]["concurrency"], 3);
  EXPECT_EQ(points[1]["num_prompts"], 12);

  // The job is printed for a person to keep: indented, over several lines.
  std::string command = TAVRIN_BENCH_BINARY;
  for (const std::string& a : flags) command += " '" + a + "'";
  const std::string kept = (dir.path() / "kept.json").string();
  ASSERT_EQ(std::system((command + " --print-job > '" + kept + "' 2>/dev/null").c_str()), 0);
  std::ifstream in(kept);
  const json job = json::parse(in);
  EXPECT_EQ(job["concurrencies"], json::array({1, 3}));
  EXPECT_EQ(job["requestsPerPoint"], 12);

  engine.reset();
  const BenchOutput by_file = run_bench({"--job", kept});
  ASSERT_EQ(by_file.status, 0) << by_file.err;
  // Three in flight may reach the engine in any order among themselves: the same requests,
  // and the same order wherever one is in flight at a time.
  std::vector<json> again = recorded(engine);
  ASSERT_EQ(again.size(), sent.size());
  const auto first_wide = static_cast<std::ptrdiff_t>(sent.size() - 12);
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + first_wide, sent.begin()));
  const auto by_text = [](const json& a, const json& b) { return a.dump() < b.dump(); };
  std::vector<json> wide_sent(sent.begin() + first_wide, sent.end());
  std::vector<json> wide_again(again.begin() + first_wide, again.end());
  std::sort(wide_sent.begin(), wide_sent.end(), by_text);
  std::sort(wide_again.begin(), wide_again.end(), by_text);
  EXPECT_EQ(wide_again, wide_sent);
  EXPECT_EQ(result_line(by_file)["bench_version"], result_line(by_flags)["bench_version"]);
}

TEST(FirstHour, TyposAndUrlsAreSaidBeforeAnythingIsSent) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  WorkDir dir;
  const std::string port = std::to_string(engine.port());
  const std::vector<std::string> small = {"--concurrency", "1", "--requests", "3"};

  json job = make_job(engine.base_url(), "balanced", std::nullopt, 1);
  job["maxParalel"] = 2;
  std::vector<std::string> args = bench_args(dir, job);
  args.insert(args.end(), small.begin(), small.end());
  const BenchOutput typo = run_bench(args);
  EXPECT_EQ(typo.status, 0) << typo.err;
  EXPECT_NE(typo.err.find("[bench] unknown key maxParalel ignored: did you mean maxParallel?"),
            std::string::npos)
      << typo.err;

  engine.reset();
  job = make_job("127.0.0.1:" + port, "balanced", std::nullopt, 1);
  const BenchOutput no_scheme = run_bench(bench_args(dir, job));
  EXPECT_EQ(no_scheme.status, 1);
  EXPECT_NE(no_scheme.err.find("baseUrl must begin with http:// or https://"), std::string::npos)
      << no_scheme.err;
  EXPECT_TRUE(recorded(engine).empty());

  args = bench_args(dir, make_job(engine.base_url() + "/v1", "balanced", std::nullopt, 1));
  args.insert(args.end(), small.begin(), small.end());
  const BenchOutput api_root = run_bench(args);
  EXPECT_EQ(api_root.status, 0) << api_root.err;
  EXPECT_NE(api_root.err.find("baseUrl ends in /v1: taken as the API root"), std::string::npos);

  args = bench_args(dir, make_job(engine.base_url() + "/api", "balanced", std::nullopt, 1));
  args.insert(args.end(), small.begin(), small.end());
  const BenchOutput wrong_path = run_bench(args);
  EXPECT_NE(wrong_path.err.find("HTTP 404 (to POST " + engine.base_url() +
                                "/api/v1/completions; is baseUrl the engine's root?)"),
            std::string::npos)
      << wrong_path.err;
}

// A URL is never shown with its credentials: not in the notes on standard error, not in the
// lines on standard output, not in any saved file.
TEST(FirstHour, NoUrlIsShownWithItsCredentials) {
  SimEngine engine({"--no-delay"});
  WorkDir dir;
  const std::string hostport = engine.base_url().substr(std::string("http://").size());
  const std::string secret = "pw-9secret";
  const struct {
    std::string url;
    std::string said;  // on standard error, the URL shown without credentials
  } cases[] = {
      {"http://user:" + secret + "@" + hostport + "/v1",
       "requests go to http://" + hostport + "/v1/..."},
      {"http://user:" + secret + "@" + hostport + "/api",
       "(to POST http://" + hostport + "/api/v1/completions;"},
      {"user:" + secret + "@" + hostport, "not '" + hostport + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto out = dir.path() / ("out" + std::to_string(&c - cases));
    json job = make_job(c.url, "balanced", std::nullopt, 1);
    job["metricsUrls"] = {c.url + "/metrics"};
    std::vector<std::string> args = bench_args(dir, job);
    args.insert(args.end(),
                {"--concurrency", "1", "--requests", "3", "--output-dir", out.string()});
    const BenchOutput run = run_bench(args);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    if (!std::filesystem::exists(out)) continue;
    for (const auto& f : std::filesystem::recursive_directory_iterator(out)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find(secret), std::string::npos) << f.path();
    }
  }
}

// The probe sends a request of the workload's shape whose text no measured request carries.
TEST(FirstHour, TheProbeLeavesNoMeasuredPromptWarm) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const BenchOutput run = run_bench({"run", "--url", engine.base_url(), "--model", "sim-model",
                                     "--workload", kExamples + "/prompts.jsonl", "--concurrency",
                                     "1", "--requests", "6"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> probes, measured;
  for (const json& r : recorded(engine)) {
    const json& body = r["body"];
    const std::string text =
        body.contains("prompt") ? body["prompt"] : body["messages"].back()["content"];
    if (text.starts_with("Warmup request")) continue;
    (text.starts_with("Probe request. ") ? probes : measured).push_back(text);
  }
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(measured.size(), 6u);
  for (const std::string& m : measured) EXPECT_NE(m, probes[0]);
  EXPECT_EQ(probes[0], "Probe request. " + measured[0]) << "the probe keeps the first entry's shape";
}

}  // namespace
}  // namespace tavrin::e2e
