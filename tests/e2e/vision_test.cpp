// The vision-compatibility mode: one image-bearing probe and one document on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

// Sixty-four `a` characters fill the `IMAGE@sha256:<64 hex>` form that the harness demands; a bare
// tag such as `registry.example/engine:1` is refused, as the "mutable evidence" case below shows.
const std::string kEvidence = "registry.example/engine:1@sha256:" + std::string(64, 'a');
const std::string kFailure = "[bench] harness failure: ";

// Appends the probe flags to the ordinary job arguments. The failure test builds its own list
// instead, since some of its cases leave the evidence out or malform it.
std::vector<std::string> probe_args(const WorkDir& dir, const json& job,
                                    const std::string& evidence) {
  std::vector<std::string> args = bench_args(dir, job);
  args.insert(args.end(), {"--vision-compatibility-probe", "--engine-evidence", evidence});
  return args;
}

TEST(VisionProbe, DocumentSaysWhetherImagesAreAccepted) {
  struct Case {
    const char* name;
    std::vector<std::string> engine_args;
    // Queued as the engine's single fault before the run. An empty object leaves the answer as it
    // is, so the rejecting cases get their status from `engine_args` alone.
    json probe_fault;
    bool supported;
    // Not simply the opposite of `supported`: an HTTP refusal that speaks about images sets it,
    // while a stream without content leaves both false, because nothing was learnt about images.
    bool profile_unavailable;
    std::string failure;  // the probe's failure reason when it did not complete
  };
  const std::vector<Case> cases = {
      {"images accepted", {"--no-delay"}, json::object(), true, false, ""},
      {"404 for images",
       {"--no-delay", "--reject-images", "404"},
       json::object(),
       false,
       true,
       "http_error"},
      // The engine's 400 body names images and says "not supported".
      {"400 naming images",
       {"--no-delay", "--reject-images", "400"},
       json::object(),
       false,
       true,
       "http_error"},
      // A server without image support may answer 500 with a text that says so.
      {"500 naming images",
       {"--no-delay", "--reject-images", "500"},
       json::object(),
       false,
       true,
       "http_error"},
      // A 2xx stream that ends without any content measured nothing: no sign of support.
      {"stream without content",
       {"--no-delay"},
       {{"end_after_tokens", 0}},
       false,
       false,
       "empty_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rejection is chosen by a start argument, so each case needs an engine of its own; its
    // request count then also starts at zero.
    SimEngine engine(c.engine_args);
    engine.push_faults(json::array({c.probe_fault}));
    WorkDir dir;
    const auto run = run_bench(
        probe_args(dir, make_job(engine.base_url(), "vision", std::nullopt, 4), kEvidence));
    // A refusal of images is a valid finding, not a harness failure, so the status is 0 in the
    // unsupported cases too.
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    const json& doc = run.lines[0];
    EXPECT_EQ(doc["event"], "vision_compatibility");
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["bench_binary_version"], "0.1.0");
    EXPECT_EQ(doc["engine_artifact"], kEvidence);
    EXPECT_EQ(doc["engine_base_url"], engine.base_url());
    EXPECT_EQ(doc["model"], "sim-model");
    EXPECT_EQ(doc["suite_identity"], doc["bench_version"]);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test; what
    // follows the `@` is left open.
    EXPECT_EQ(doc["bench_version"].get<std::string>().rfind("bench-v2:vision@", 0), 0u);
    EXPECT_EQ(doc["supported"], c.supported);
    EXPECT_EQ(doc["profile_unavailable"], c.profile_unavailable);
    const json& probe = doc["probe"];
    EXPECT_EQ(probe["timed_out"], false);
    if (c.supported) {
      EXPECT_TRUE(probe["failure_reason"].is_null());
      EXPECT_EQ(probe["output_tokens"], 32);
      EXPECT_TRUE(probe["ttft_ms"].is_number());
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(probe["failure_reason"], c.failure);
      EXPECT_EQ(probe["output_tokens"], 0);
      EXPECT_TRUE(probe["ttft_ms"].is_null());
      // An HTTP status is named once before it, with the first line of its body.
      const std::string tail = "[bench] probe request failed: \"" + c.failure + "\"\n";
      EXPECT_TRUE(run.err.ends_with(tail)) << run.err;
      // `EXPECT_TRUE` does not stop the test, so this runs even when the tail is missing.
      // `std::min` keeps the unsigned subtraction from wrapping: 10 characters of output against a
      // longer tail give 10 - 10 = 0, an empty head.
      const std::string head = run.err.substr(0, run.err.size() - std::min(run.err.size(), tail.size()));
      EXPECT_TRUE(head.empty() || head.starts_with("[bench] the engine answered HTTP ")) << run.err;
    }
    // The probe is the only request: no warm-up, no telemetry.
    EXPECT_EQ(engine.stats()["requests"], 1);
  }
}

// Contrasts errors found before anything is sent with probes that fail on the wire. A 500 whose
// body says nothing about images ends the run with status 1, unlike the 500 naming images above,
// which yields a document.
TEST(VisionProbe, FailuresEndWithOneLineAndStatusOne) {
  SimEngine engine({"--no-delay"});
  const json vision = make_job(engine.base_url(), "vision", std::nullopt, 4);
  struct Case {
    const char* name;
    json job;
    std::vector<std::string> extra;  // after the job and corpus arguments
    std::string display;
    // Zero for the usage errors shows that they stop the run before the engine is contacted; it is
    // also zero for "nothing listening", whose job points at another port.
    unsigned requests;  // reaching the engine
  };
  const std::vector<Case> cases = {
      {"not the vision profile",
       make_job(engine.base_url(), "balanced", std::nullopt, 4),
       {"--vision-compatibility-probe", "--engine-evidence", kEvidence},
       "usage error: --vision-compatibility-probe requires profile=vision",
       0},
      {"no evidence",
       vision,
       {"--vision-compatibility-probe"},
       "usage error: --vision-compatibility-probe requires --engine-evidence with an immutable "
       "sha256 identity",
       0},
      {"mutable evidence",
       vision,
       {"--vision-compatibility-probe", "--engine-evidence", "registry.example/engine:1"},
       "usage error: --engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>",
       0},
      {"server error",
       vision,
       {"--vision-compatibility-probe", "--engine-evidence", "sha256:" + std::string(64, '0')},
       "engine produced no measurable response: probe request failed with HTTP 500: boom",
       1},
      {"nothing listening",
       make_job("http://127.0.0.1:1", "vision", std::nullopt, 4),
       {"--vision-compatibility-probe", "--engine-evidence", kEvidence},
       "engine produced no measurable response: vision compatibility probe produced no "
       "measurable response; failure_reason=\"connection_failed\"",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by all cases, so its count must restart: without this the last case
    // would still see the request of "server error".
    engine.reset();
    // Queued for every case, but only "server error" gets far enough to meet it. The blanks around
    // `boom` check that the message shows the body trimmed.
    engine.push_faults(json::array({{{"status", 500}, {"body", " boom\n"}}}));
    WorkDir dir;
    std::vector<std::string> args = bench_args(dir, c.job);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto run = run_bench(args);
    EXPECT_EQ(run.status, 1);
    // A failed probe must leave no partial document for a reader of standard output.
    EXPECT_EQ(run.out, "");
    const std::string line = kFailure + c.display + "\n";
    // Has to be fatal: with a shorter output the subtraction below would wrap and `substr` would
    // throw. Only the end is compared, so earlier diagnostic lines are allowed.
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
    EXPECT_EQ(engine.stats()["requests"], c.requests);
  }
}

}  // namespace
}  // namespace tavrin::e2e
