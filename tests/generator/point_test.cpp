// The closed-loop point runner, the warm-up and the probe against the simulated engine.
#include "generator/point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>

#include "corpus/corpus.h"
#include "generator/point_stats.h"
#include "generator/run_probe.h"
#include "generator/wait_limits.h"
#include "support/sim_engine.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::SimEngine;

std::unique_ptr<HttpClient> make_client(std::size_t loops = 1) {
  auto client = HttpClient::create(loops);
  if (!client) throw std::runtime_error(client.error().display());
  return std::move(client.value());
}

// A text corpus of `n` prompts; with `lens`, sampled output lengths.
corpus::Corpus small_corpus(std::size_t n, std::vector<std::uint32_t> lens = {}) {
  corpus::Corpus c;
  for (std::size_t i = 0; i < n; ++i) c.prompts.push_back("prompt " + std::to_string(i));
  c.probe_prompt = "probe";
  if (!lens.empty()) {
    c.output_lens = std::move(lens);
    c.sampled = true;
  }
  return c;
}

// A closed-loop point over a corpus, as the suite sends it: its prompts, its sampled lengths or
// its profile's fixed length.
std::vector<PreparedRequest> prepare_point(const corpus::Corpus& c, std::string_view base_url,
                                           std::string_view model, std::uint32_t num_prompts) {
  const std::span<const std::uint32_t> lens =
      c.output_lens ? std::span<const std::uint32_t>(*c.output_lens)
                    : std::span<const std::uint32_t>();
  return prepare_requests(num_prompts, c.prompts, lens, suite::v2::fixed_output_len(c.profile),
                          [&](std::string_view prompt, std::uint32_t max_tokens) {
                            return request(c, base_url, model, prompt, max_tokens);
                          });
}

PointRun run_point_timed(HttpClient& client, std::string_view base_url, std::string_view model,
                         const corpus::Corpus& c, std::uint32_t concurrency,
                         std::uint32_t num_prompts) {
  const std::vector<PreparedRequest> requests = prepare_point(c, base_url, model, num_prompts);
  return run_prepared(client, requests, ClosedLoop{concurrency}, point_idle_window());
}

// The point statistics of run_point_timed; "num_prompts" is the number asked for.
jsonval::Json run_point(HttpClient& client, std::string_view base_url, std::string_view model,
               const corpus::Corpus& c, std::uint32_t concurrency, std::uint32_t num_prompts) {
  const PointRun run = run_point_timed(client, base_url, model, c, concurrency, num_prompts);
  return reduce_point(run.samples, num_prompts, run.duration_s);
}

std::vector<double> arrivals(SimEngine& engine) {
  return engine.stats()["arrivals_ms"].get<std::vector<double>>();
}

// Run with one event loop and with several (a request started by a completion stays on its
// loop; new work goes to the least loaded one).
class PointTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // No load-model delays; fault delays still apply.
  SimEngine engine{{"--base-step-ms", "0", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "0"}};
  std::unique_ptr<HttpClient> client = make_client(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Loops, PointTest, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param); });

// Chats of three turns: each later turn carries the reply before it, follows its own chat on
// one worker, and a turn that fails ends its chat.
TEST_P(PointTest, ChatTurnsFollowTheirRepliesAndStopAtAFailure) {
  const auto chat = [&](const std::string& first) {
    CompletionRequest r = chat_request(engine.base_url(), "m",
                                       Json::array({{{"role", "user"}, {"content", first}}}), 2);
    PreparedRequest p{r.url, jsonval::dump_compact(r.body), 2, 0, nullptr, 0, {}};
    auto turns = std::make_shared<ChatTurns>();
    turns->url = r.url;
    turns->first_messages = r.body["messages"];
    turns->body = r.body;
    turns->later = {{first + " again", 3, {}, std::nullopt},
                    {first + " once more", 2, {}, std::nullopt}};
    p.later_turns = std::move(turns);
    return p;
  };
  const std::vector<PreparedRequest> requests = {chat("a"), chat("b")};
  ASSERT_EQ(planned_requests(requests), 6u);
  // Chat "a": its second turn gets 500, so its third is never sent.
  engine.push_faults(Json::array({Json::object(), {{"status", 500}, {"body", "no"}}}));
  const PointRun run = run_prepared(*client, requests, ClosedLoop{1});
  ASSERT_EQ(run.samples.size(), 5u);
  ASSERT_EQ(run.origins.size(), 5u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(run.origins[i].request, expected[i].first);
    EXPECT_EQ(run.origins[i].turn, expected[i].second);
  }
  EXPECT_EQ(run.samples[1].http_status, 500);
  EXPECT_EQ(run.samples[3].output_tokens, 3u);
  for (const RequestSample& s : run.samples) EXPECT_TRUE(s.reply_text.empty());
  EXPECT_EQ(engine.stats()["requests"], 5);
}

TEST_P(PointTest, ConcurrencyZeroRunsOneWorker) {
  const corpus::Corpus c = small_corpus(3, {4});
  engine.push_faults(Json::array({{{"token_delay_ms", 5}}, {{"token_delay_ms", 5}}}));
  const Json stats = run_point(*client, engine.base_url(), "m", c, 0, 3);
  EXPECT_EQ(stats["completed"], 3);
  EXPECT_EQ(engine.stats()["max_active_streams"], 1);
}

TEST_P(PointTest, MoreWorkersThanPromptsSendAllAtOnce) {
  const corpus::Corpus c = small_corpus(5, {8});
  engine.push_faults(
      Json::array({{{"token_delay_ms", 20}}, {{"token_delay_ms", 20}}, {{"token_delay_ms", 20}}}));
  const PointRun run = run_point_timed(*client, engine.base_url(), "m", c, 16, 3);
  EXPECT_EQ(run.samples.size(), 3u);
  EXPECT_EQ(engine.stats()["max_active_streams"], 3);
  EXPECT_GT(run.end, run.start);
  EXPECT_NEAR(run.duration_s, duration_seconds(run.end - run.start), 1e-12);
}

TEST_P(PointTest, NoPromptsGivesAnEmptyPoint) {
  const Json stats = run_point(*client, engine.base_url(), "m", small_corpus(2), 4, 0);
  EXPECT_EQ(stats["num_prompts"], 0);
  EXPECT_EQ(stats["completed"], 0);
  EXPECT_EQ(stats["total_output_tokens"], 0);
  EXPECT_EQ(stats["request_throughput"], 0.0);
  EXPECT_TRUE(stats["median_ttft_ms"].is_null());
  EXPECT_EQ(engine.stats()["requests"], 0);
}

// Prompt i and length i both wrap at the end of their lists: 1002 requests over 1000 prompts
// and 1000 lengths ask for lens[0] and lens[1] a second time.
TEST_P(PointTest, PromptsAndLengthsWrapAround) {
  std::vector<std::uint32_t> lens(1000, 1);
  lens[0] = 5;
  lens[1] = 7;
  const corpus::Corpus c = small_corpus(1000, lens);
  const auto prepared = prepare_point(c, engine.base_url(), "m", 1002);
  ASSERT_EQ(prepared.size(), 1002u);
  EXPECT_EQ(prepared[1000].body, prepared[0].body);
  EXPECT_EQ(prepared[1001].max_tokens, 7u);

  const Json stats = run_point(*client, engine.base_url(), "m", c, 64, 1002);
  EXPECT_EQ(stats["completed"], 1002);
  EXPECT_EQ(stats["total_output_tokens"], 998 + 2 * (5 + 7));
}

// Four workers over ten equal requests: 0-3 start together, then each next one when a running
// one finishes.
TEST_P(PointTest, ClosedLoopStartsTheNextRequestOnEachFinish) {
  const corpus::Corpus c = small_corpus(10, {5});
  engine.push_faults(Json(std::vector<Json>(10, {{"token_delay_ms", 25}})));
  const Json stats = run_point(*client, engine.base_url(), "m", c, 4, 10);
  EXPECT_EQ(stats["completed"], 10);
  const std::vector<double> at = arrivals(engine);
  ASSERT_EQ(at.size(), 10u);
  // Each request lasts about 4 gaps of 25 ms after its first token.
  EXPECT_LT(at[3] - at[0], 20.0);
  EXPECT_GT(at[4] - at[3], 70.0);
  EXPECT_LT(at[7] - at[4], 20.0);
  EXPECT_GT(at[8] - at[7], 70.0);
  EXPECT_EQ(engine.stats()["max_active_streams"], 4);
}

// Open loop: requests go out at their instants, never before; with every slot taken, a due
// request waits for the next finish, in list order, and its wait is recorded.
TEST_P(PointTest, ScheduleIsKeptAndFullSlotsMakeDueRequestsWait) {
  const corpus::Corpus c = small_corpus(6, {5});
  // Each request lasts about 4 gaps of 25 ms; one due every 20 ms, two slots.
  engine.push_faults(Json(std::vector<Json>(6, {{"token_delay_ms", 25}})));
  std::vector<std::chrono::nanoseconds> offsets;
  for (int i = 0; i < 6; ++i) offsets.push_back(i * 20ms);
  const auto requests = prepare_point(c, engine.base_url(), "m", 6);
  const PointRun run = run_prepared(*client, requests, Schedule{offsets, 2});
  ASSERT_EQ(run.samples.size(), 6u);
  EXPECT_EQ(engine.stats()["max_active_streams"], 2);

  std::vector<const RequestSample*> by_instant(6);
  for (const auto& s : run.samples) {
    ASSERT_TRUE(s.scheduled_ms && s.send_lag_ms && s.queue_wait_ms);
    by_instant[static_cast<std::size_t>(std::lround(*s.scheduled_ms / 20.0))] = &s;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const RequestSample& s = *by_instant[i];
    EXPECT_TRUE(s.completed);
    EXPECT_GE(*s.send_lag_ms, *s.queue_wait_ms);
    EXPECT_EQ(*s.queue_wait_ms > 0, i >= 2);  // 0 and 1 find a free slot
  }
  // Request 2 (due at 40 ms) waits for request 0 to finish, at about 100 ms.
  EXPECT_GT(*by_instant[2]->queue_wait_ms, 40.0);
  const Json view = reduce_schedule(run.samples, 50.0, 50.0);
  EXPECT_EQ(view["waited"], 4);
  EXPECT_EQ(view["client_behind"], false);

  // The engine saw request 2 only once request 0 had finished, about 100 ms after it.
  std::vector<double> at = arrivals(engine);
  ASSERT_EQ(at.size(), 6u);
  std::sort(at.begin(), at.end());
  EXPECT_GT(at[2] - at[0], 80.0);
  for (const auto& s : run.samples) EXPECT_GE(*s.send_lag_ms, 0.0);
}

TEST_P(PointTest, ScheduleWithFreeSlotsSendsAtTheInstants) {
  const corpus::Corpus c = small_corpus(8, {2});
  std::vector<std::chrono::nanoseconds> offsets;
  for (int i = 0; i < 8; ++i) offsets.push_back(i * 15ms);
  const auto requests = prepare_point(c, engine.base_url(), "m", 8);
  const PointRun run = run_prepared(*client, requests, Schedule{offsets, 64});
  const Json view = reduce_schedule(run.samples, 1000.0 / 15.0, 1000.0 / 15.0);
  EXPECT_EQ(view["waited"], 0);
  EXPECT_EQ(view["queue_wait_ms"]["max"], 0.0);
  // The engine saw each one at its instant: its arrival less its instant is the same for all,
  // within a few ms of wake-up and connection delays.
  std::vector<double> at = arrivals(engine);
  ASSERT_EQ(at.size(), 8u);
  std::sort(at.begin(), at.end());
  std::vector<double> lateness;
  for (std::size_t i = 0; i < at.size(); ++i) lateness.push_back(at[i] - 15.0 * i);
  const auto [least, most] = std::minmax_element(lateness.begin(), lateness.end());
  EXPECT_LT(*most - *least, 10.0);
  for (const auto& s : run.samples) EXPECT_GE(*s.send_lag_ms, 0.0);
}

TEST_P(PointTest, RequestsThatCannotBeBuiltStillCountInNumPrompts) {
  const std::vector<std::string> prompts = {"a", "b"};
  std::uint32_t calls = 0;
  const auto requests = prepare_requests(
      10, prompts, {}, 4,
      [&](std::string_view prompt, std::uint32_t n) -> Expected<CompletionRequest> {
        if (++calls % 5 == 0) return BenchError::corpus("image encoding failed");
        return completion_request(engine.base_url(), "m", prompt, n, false, {});
      });
  ASSERT_EQ(requests.size(), 8u);
  const PointRun run = run_prepared(*client, requests, ClosedLoop{3});
  const Json stats = reduce_point(run.samples, 10, run.duration_s);
  EXPECT_EQ(stats["num_prompts"], 10);
  EXPECT_EQ(stats["completed"], 8);
  EXPECT_EQ(engine.stats()["requests"], 8);
}

TEST_P(PointTest, FailuresAreCountedByReasonAndStatus) {
  // The reset comes first, on a fresh connection: libcurl sends a request once more when a
  // reused connection dies before any answer, which would hand the next fault to the retry.
  engine.push_faults(Json::array({{{"connection", "reset"}},
                                  {{"status", 503}},
                                  {{"status", 429}, {"body", "slow down"}},
                                  {{"status", 503}},
                                  {{"drop_after_tokens", 1}},
                                  Json::object(),
                                  {{"finish_reason", "abort"}}}));
  PointProgress progress;
  const PointRun run =
      run_prepared(*client, prepare_point(small_corpus(8, {4}), engine.base_url(), "m", 8),
                   ClosedLoop{1}, IDLE_TIMEOUT, &progress);
  const Json stats = reduce_point(run.samples, 8, run.duration_s);
  EXPECT_EQ(stats["completed"], 2);
  // The live counters agree with the samples.
  EXPECT_EQ(progress.finished.load(), 8u);
  EXPECT_EQ(progress.failed.load(), 6u);
  EXPECT_EQ(progress.output_tokens.load(), stats["total_output_tokens"].get<std::uint64_t>());
  EXPECT_GE(run.client_busy, 0.0);
  EXPECT_LE(run.client_busy, 1.0);
  EXPECT_EQ(stats["failure_counts"], Json({{"http_error", 3},
                                           {"connection_failed", 1},
                                           {"connection_interrupted", 1},
                                           {"invalid_completion", 1}}));
  EXPECT_EQ(stats["http_status_counts"], Json({{"503", 2}, {"429", 1}}));
}

// Connections the engine accepted during `body` (the statistics' own two calls left out), and
// the completion connections it holds open afterwards.
struct ConnectionUse {
  std::uint64_t opened = 0;
  std::uint64_t open_after = 0;
};
template <class Body>
ConnectionUse connection_use(SimEngine& engine, Body&& body) {
  const auto before = engine.stats()["connections"].get<std::uint64_t>();
  body();
  const Json after = engine.stats();
  return {after["connections"].get<std::uint64_t>() - before - 1,
          after["open_completion_connections"].get<std::uint64_t>()};
}

// A point narrower than the one before it keeps the connections it can use, so its first
// requests pay no connection setup, and closes the rest (which curl would otherwise check for
// liveness, one syscall each, every second).
TEST_P(PointTest, NarrowPointReusesConnectionsAndClosesTheSurplus) {
  struct Case {
    std::uint32_t wide, narrow;
  };
  for (const Case c : {Case{32, 2}, Case{12, 6}}) {
    SCOPED_TRACE(std::to_string(c.wide) + " then " + std::to_string(c.narrow));
    const corpus::Corpus text = small_corpus(40, {2});
    // Slow answers, so that every request of the wide point is in flight at once.
    engine.push_faults(Json(std::vector<Json>(c.wide, Json{{"first_token_delay_ms", 100}})));
    const ConnectionUse wide = connection_use(
        engine, [&] { run_point(*client, engine.base_url(), "m", text, c.wide, c.wide); });
    EXPECT_GE(wide.open_after, c.wide);
    // Each of several loops keeps its share of the narrow point's connections, with one to spare.
    const std::uint64_t loops = GetParam();
    const std::uint64_t kept = loops == 1 ? c.narrow : ((c.narrow + loops - 1) / loops + 1) * loops;
    for (int round = 0; round < 2; ++round) {
      Json stats;
      const ConnectionUse narrow = connection_use(engine, [&] {
        stats = run_point(*client, engine.base_url(), "m", text, c.narrow, 2 * c.narrow);
      });
      EXPECT_EQ(stats["completed"], 2 * c.narrow);
      EXPECT_EQ(narrow.opened, 0u) << "round " << round;
      EXPECT_LE(narrow.open_after, kept) << "round " << round;
    }
  }
}

// Before a closed-loop point starts its clock, each of its slots has a connection: settling
// opens what the pool lacks and waits for it, so no request pays a connection setup inside its
// time to first token. Settling again opens nothing more.
TEST_P(PointTest, SettlingOpensThePointsConnectionsBeforeItsClock) {
  const std::string url = engine.base_url() + "/v1/completions";
  const ConnectionUse warm = connection_use(engine, [&] { client->settle_connections(12, url); });
  EXPECT_EQ(warm.opened, 12u);
  const ConnectionUse again = connection_use(engine, [&] { client->settle_connections(12, url); });
  EXPECT_EQ(again.opened, 0u);
  // A point of twelve requests in flight at once then runs on them.
  engine.push_faults(Json(std::vector<Json>(12, Json{{"first_token_delay_ms", 50}})));
  const corpus::Corpus text = small_corpus(12, {2});
  const ConnectionUse point = connection_use(
      engine, [&] { EXPECT_EQ(run_point(*client, engine.base_url(), "m", text, 12, 12)["completed"], 12); });
  EXPECT_EQ(point.opened, 0u);
}

TEST_P(PointTest, WarmupSendsFiveShortRequests) {
  EXPECT_EQ(warmup(*client, engine.base_url(), "m", small_corpus(1), NO_ANSWER_LIMIT),
            std::nullopt);
  const Json stats = engine.stats();
  EXPECT_EQ(stats["requests"], WARMUP_REQUESTS);
  EXPECT_EQ(stats["tokens"], WARMUP_REQUESTS * WARMUP_MAX_TOKENS);
}

// A request whose response head does not come within the answer limit ends the warm-up; a
// late head within it does not.
TEST_P(PointTest, WarmupEndsAtTheFirstRequestWithoutAnAnswer) {
  engine.push_faults(Json::array({{{"head_delay_ms", 200}}, {{"head_delay_ms", 5000}}}));
  const auto waited = warmup(*client, engine.base_url(), "m", small_corpus(1), 1000ms);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 1000ms);
  EXPECT_LT(*waited, 4000ms);
  EXPECT_EQ(engine.stats()["requests"], 2);
}

TEST_P(PointTest, ProbeOutcomes) {
  const corpus::Corpus text = small_corpus(1);
  std::ostringstream diag;
  const auto measured = run_probe(*client, engine.base_url(), "m", text, 10000, 32, diag);
  ASSERT_TRUE(measured);
  const auto* m = std::get_if<ProbeMeasured>(&*measured);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->output_tokens, 32u);
  EXPECT_TRUE(m->ttft_ms && m->itl_ms);
  EXPECT_EQ(diag.str(), "");

  const auto unreachable = run_probe(*client, "http://127.0.0.1:1", "m", text, 10000, 32, diag);
  ASSERT_TRUE(unreachable);
  EXPECT_TRUE(std::holds_alternative<ProbeNoResponse>(*unreachable));
  EXPECT_EQ(diag.str(), "[bench] probe request failed: \"connection_failed\"\n");

  engine.push_faults(Json::array({{{"status", 500}, {"body", " overloaded\n"}}}));
  const auto error = run_probe(*client, engine.base_url(), "m", text, 10000, 32, diag);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().payload(), "probe request failed with HTTP 500: overloaded");
}

TEST(ProbeTest, TimesOutAfterTheCapPlusGrace) {
  SimEngine engine({"--time-scale", "0.1"});
  auto client = make_client();
  engine.push_faults(Json::array({{{"first_token_delay_ms", 20000}}}));
  std::ostringstream diag;
  const auto start = Clock::now();
  const auto outcome = run_probe(*client, engine.base_url(), "m", small_corpus(1), 1000.9, 8, diag);
  EXPECT_LT(duration_seconds(Clock::now() - start), 1.9);
  ASSERT_TRUE(outcome);
  const auto* m = std::get_if<ProbeMeasured>(&*outcome);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->timed_out);
  EXPECT_FALSE(m->ttft_ms);
}

TEST(ProbeTest, VisionRejectionMeansProfileUnavailable) {
  SimEngine engine({"--no-delay", "--reject-images", "400"});
  auto client = make_client();
  corpus::Corpus vision = small_corpus(1);
  vision.profile = suite::v2::LoadProfile::Vision;
  vision.image_spec = suite::v2::ImageSpec{1, 16, 16};
  std::ostringstream diag;
  const auto outcome = run_probe(*client, engine.base_url(), "m", vision, 30000, 32, diag);
  ASSERT_TRUE(outcome);
  const auto* m = std::get_if<ProbeMeasured>(&*outcome);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->profile_unavailable);
}

// An engine that stops answering: once no byte has come for the idle window, nothing more is
// sent; those not sent count as first-token timeouts, and the point ends within one more window,
// whatever the concurrency.
TEST(PointSilenceTest, EngineThatStopsAnsweringEndsThePoint) {
  constexpr auto kIdle = 400ms;
  for (const std::uint32_t concurrency : {1u, 8u}) {
    SCOPED_TRACE(concurrency);
    SimEngine engine({"--no-delay", "--silent-after", "4"});
    auto client = make_client();
    const auto requests = prepare_point(small_corpus(40, {4}), engine.base_url(), "m", 40);
    const auto start = Clock::now();
    const PointRun run = run_prepared(*client, requests, ClosedLoop{concurrency}, kIdle);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 2 * kIdle + 300ms);
    EXPECT_TRUE(run.engine_stopped);
    EXPECT_EQ(run.unanswered, concurrency);
    ASSERT_EQ(run.samples.size(), 40u);
    const Json stats = reduce_point(run.samples, 40, run.duration_s);
    EXPECT_EQ(stats["completed"], 4);
    EXPECT_EQ(stats["failure_counts"], Json({{"first_token_timeout", 36}}));
  }
  // An engine that answers slowly, but answers, is no silent one.
  SimEngine slow({"--no-delay"});
  auto client = make_client();
  slow.push_faults(Json::array({{{"token_delay_ms", 150}}, {{"token_delay_ms", 150}}}));
  const auto requests = prepare_point(small_corpus(2, {4}), slow.base_url(), "m", 2);
  const PointRun run = run_prepared(*client, requests, ClosedLoop{1}, kIdle);
  EXPECT_FALSE(run.engine_stopped);
  EXPECT_EQ(reduce_point(run.samples, 2, run.duration_s)["completed"], 2);
}

// The client's load is judged only over a point that completed something and lasted a second.
TEST(ClientLoadTest, JudgedOnlyOverAPointThatMeansIt) {
  RequestSample done;
  done.completed = true;
  RequestSample failed;
  failed.failure_reason = RequestFailureReason::ConnectionFailed;
  struct Case {
    const char* label;
    std::vector<RequestSample> samples;
    double duration_s;
    std::optional<double> judged;
  };
  const std::vector<Case> cases = {
      {"measured, long enough", {failed, done}, 2.0, 0.9},
      {"exactly the minimum", {done}, 1.0, 0.9},
      {"every request failed", {failed, failed}, 30.0, std::nullopt},
      {"too short", {done}, 0.4, std::nullopt},
      {"no requests", {}, 5.0, std::nullopt},
  };
  for (const Case& c : cases) {
    PointRun run;
    run.samples = c.samples;
    run.duration_s = c.duration_s;
    run.client_busy = 0.9;
    EXPECT_EQ(judged_client_busy(run), c.judged) << c.label;
  }
}

TEST(FirstTokenCapTest, FromMilliseconds) {
  EXPECT_EQ(first_token_cap_from_ms(1000.9), 1000ms);
  EXPECT_EQ(first_token_cap_from_ms(-5), 0ms);
  EXPECT_EQ(first_token_cap_from_ms(std::nan("")), 0ms);
  EXPECT_GT(first_token_cap_from_ms(1e300), std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace tavrin::generator

namespace tavrin::generator {
namespace {

// Conversations against the simulated engine: the pause before each later request is kept out
// of every latency, each conversation's requests carry its own session header, and a reply's
// tool calls are answered with one tool message per call, for at most the rounds allowed.
TEST(Sessions, ThinkTimeSessionHeaderAndToolRounds) {
  SimEngine engine{{"--record-bodies", "--tool-calls", "--base-step-ms", "0", "--per-seq-step-ms",
                    "0", "--prefill-ms-per-1k", "0"}};
  auto client = make_client(1);
  constexpr double kThinkMs = 150;
  auto tools = std::make_shared<ToolResults>();
  tools->rounds = 2;
  tools->texts = {"sunny all day", "rain by noon"};
  const auto chat = [&](const std::string& first, std::uint64_t session) {
    CompletionRequest r = chat_request(engine.base_url(), "m",
                                       Json::array({{{"role", "user"}, {"content", first}}}), 3);
    PreparedRequest p{r.url, jsonval::dump_compact(r.body), 3, 0, nullptr, session, "x-session-id"};
    auto turns = std::make_shared<ChatTurns>();
    turns->url = r.url;
    turns->first_messages = r.body["messages"];
    turns->body = r.body;
    turns->later = {{first + " again", 3, {}, std::nullopt}};
    turns->think.mean_ms = kThinkMs;
    turns->tools = tools;
    p.later_turns = std::move(turns);
    return p;
  };
  const std::vector<PreparedRequest> requests = {chat("a", 11), chat("b", 22)};
  const PointRun run = run_prepared(*client, requests, ClosedLoop{2});
  // Two user turns of three requests each (the message, then two rounds of tool results).
  ASSERT_EQ(run.samples.size(), 12u);
  std::map<std::uint64_t, std::vector<std::size_t>> by_session;
  for (std::size_t i = 0; i < run.samples.size(); ++i) {
    EXPECT_TRUE(run.samples[i].completed);
    by_session[run.origins[i].session].push_back(i);
  }
  ASSERT_EQ(by_session.size(), 2u);
  for (const auto& [session, index] : by_session) {
    ASSERT_EQ(index.size(), 6u);
    for (std::size_t k = 1; k < index.size(); ++k) {
      const RequestSample& before = run.samples[index[k - 1]];
      const RequestSample& s = run.samples[index[k]];
      EXPECT_EQ(run.origins[index[k]].think_ms, kThinkMs);
      EXPECT_GE(duration_ms(s.started_at - before.ended_at), kThinkMs);
      // The latency is the request's own: it starts when the request is sent.
      EXPECT_LE(*s.e2el_ms, duration_ms(s.ended_at - s.started_at) + 1e-6);
    }
    EXPECT_FALSE(run.origins[index[0]].think_ms);
    EXPECT_EQ(run.origins[index[2]].round, 2u);
    EXPECT_TRUE(run.origins[index[2]].agent_turn_ms);
    EXPECT_FALSE(run.origins[index[1]].agent_turn_ms);
  }
  // The engine's own records: arrivals of one session at least the pause apart, one header
  // value per conversation, each tool message answering the call before it by its id.
  const Json kept = Json::parse(engine.get("/admin/requests"))["requests"];
  ASSERT_EQ(kept.size(), 12u);
  std::map<std::string, std::vector<Json>> seen;
  for (const Json& r : kept) seen[r["headers"].value("x-session-id", "")].push_back(r);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen.count(session_text(11)));
  ASSERT_TRUE(seen.count(session_text(22)));
  for (const auto& [id, list] : seen) {
    for (std::size_t k = 1; k < list.size(); ++k) {
      const double gap = list[k]["arrival_ms"].get<double>() - list[k - 1]["arrival_ms"].get<double>();
      EXPECT_GE(gap, kThinkMs);
    }
    const Json last = Json::parse(list.back()["body"].get<std::string>())["messages"];
    std::size_t tools_in_turn = 0;
    std::string call_id;
    for (const Json& m : last) {
      if (m["role"] == "user") tools_in_turn = 0;
      if (m["role"] == "assistant" && m.contains("tool_calls")) {
        ASSERT_EQ(m["tool_calls"].size(), 1u);
        call_id = m["tool_calls"][0]["id"];
        EXPECT_EQ(m["tool_calls"][0]["function"]["name"], "get_weather");
        EXPECT_FALSE(m["tool_calls"][0]["function"]["arguments"].get<std::string>().empty());
      }
      if (m["role"] == "tool") {
        EXPECT_EQ(m["tool_call_id"], call_id);
        EXPECT_TRUE(m["content"] == "sunny all day" || m["content"] == "rain by noon");
        EXPECT_LE(++tools_in_turn, 2u);
      }
    }
    EXPECT_EQ(last.back()["role"], "tool");
  }
}

}  // namespace
}  // namespace tavrin::generator
