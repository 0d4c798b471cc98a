// Merging the shards of one rate run: figures from the union of their requests, and every set
// that is not one run's shards refused by name.
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "generator/point_stats.h"
#include "saved_run/saved_run.h"

namespace tavrin::merge {
namespace {

using jsonval::Json;

constexpr int kCount = 3;
constexpr int kRequests = 30;  // of the whole schedule, 10 a shard

// A shard's files as a client writes them, each as a JSON value to edit before writing.
struct ShardDoc {
  Json meta;
  std::vector<Json> run;
  std::vector<Json> requests;

  ShardTexts texts(const std::string& name) const {
    ShardTexts t{name, "", jsonval::dump_compact(meta), ""};
    for (const Json& line : run) t.run += jsonval::dump_compact(line) + "\n";
    for (const Json& line : requests) t.requests += jsonval::dump_compact(line) + "\n";
    return t;
  }
};

// Request r of the whole schedule: due every 10 ms, with a latency that grows with r so that
// each shard alone has other percentiles than the whole.
Json request_line(int r) {
  return Json{{"concurrency", 2},     {"content_reads", 2},         {"e2el_ms", 100.0 + r},
              {"failure_reason", nullptr}, {"http_status", nullptr}, {"itl_ms", {5.0, 6.0 + r}},
              {"output_tokens", 3},   {"phase", "rate"},             {"point", 0},
              {"queue_wait_ms", 0.0}, {"request", r},                {"scheduled_ms", 10.0 * r},
              {"send_lag_ms", 0.1 * (r % 7)}, {"stamp", "read"},     {"ttft_ms", 10.0 + r * r / 10.0},
              {"turn", 0}};
}

ShardDoc shard_doc(int index) {
  ShardDoc d;
  d.meta = Json{{"bench_binary_version", "1.0"}, {"model", "m"}, {"objective", "rate"},
                {"points", {{{"burst_share", nullptr}, {"client_busy", 0.1 * (index + 1)},
                             {"concurrency", 2}, {"phase", "rate"}, {"point", 0}}}},
                {"profile", "balanced"}, {"started_at", "2026-05-01T12:00:00Z"},
                {"status", "ok"},
                {"shard", {{"boot_id", "boot"}, {"count", kCount}, {"epoch_unix_ns", 5'000'000'000},
                           {"index", index}, {"job_sha256", "abc"},
                           {"monotonic_at_start_ns", 1'000'000 * index},
                           {"start_at", "1970-01-01T00:00:05Z"},
                           {"wall_at_start_unix_ns", 1'000'000 * index}}}};
  d.run.push_back(Json{{"event", "phase"}, {"phase", "rate"}});
  d.run.push_back(Json{{"achieved_rps", 33.0}, {"concurrency", 2}, {"event", "point"},
                       {"num_prompts", kRequests / kCount}, {"offered_rps", 100.0},
                       {"phase", "rate"}, {"schedule_spread_rps", 1.0}, {"scheduled_rps", 33.3},
                       {"summary", {{"completed", 10.0}, {"median_ttft_ms", 1.0},
                                    {"send_lag_ms", nullptr}, {"p99_tpot_ms", 1.0}}}});
  d.run.push_back(Json{
      {"bench_version", "bench-v2"}, {"columns", {{"rate_slo_max", nullptr}}},
      {"event", "result"},
      {"metrics", {{"failed_points", Json::array()},
                   {"rate", {{"points", {{{"concurrency", 2}, {"num_prompts", 10},
                                          {"power", {{"avg_w", nullptr}, {"max_w", nullptr}}},
                                          {"result", {{"output_throughput", 30.0},
                                                      {"short_stops", 1}}}}}}}}}},
      {"status", "ok"}});
  for (int r = index; r < kRequests; r += kCount) d.requests.push_back(request_line(r));
  return d;
}

std::vector<ShardDoc> shard_docs() {
  std::vector<ShardDoc> docs;
  for (int i = 0; i < kCount; ++i) docs.push_back(shard_doc(i));
  return docs;
}

Expected<Merged> merged_of(const std::vector<ShardDoc>& docs) {
  std::vector<ShardTexts> texts;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string name = "s";
    name += std::to_string(i);
    texts.push_back(docs[i].texts(name));
  }
  return merge_shards(texts);
}

std::vector<Json> lines_of(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(Json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(MergeShards, FiguresComeFromEveryRequest) {
  std::vector<ShardDoc> docs = shard_docs();
  std::swap(docs[0], docs[2]);  // any order
  Expected<Merged> merged = merged_of(docs);
  ASSERT_TRUE(merged) << merged.error().display();

  std::vector<stream::RequestSample> all;
  for (int r = 0; r < kRequests; ++r) {
    // As read from the file: whole numbers come back unsigned.
    all.push_back(*saved_run::read_request_record(Json::parse(request_line(r).dump())));
  }
  const Json whole = generator::reduce_point(all, kRequests, 1.0);
  const Json view = generator::reduce_schedule(all, 100.0, std::nullopt);

  const std::vector<Json> run = lines_of(merged->run);
  ASSERT_EQ(run.size(), 3u);
  const Json& point = run[1];
  EXPECT_EQ(point["num_prompts"], kRequests);
  EXPECT_EQ(point["concurrency"], 6);
  EXPECT_DOUBLE_EQ(point["achieved_rps"].get<double>(), 99.0);
  EXPECT_EQ(point["summary"]["median_ttft_ms"], whole["median_ttft_ms"]);
  EXPECT_EQ(point["summary"]["p99_tpot_ms"], whole["p99_tpot_ms"]);
  EXPECT_EQ(point["summary"]["send_lag_ms"], view["send_lag_ms"]);
  EXPECT_NEAR(point["scheduled_rps"].get<double>(), 100.0, 1e-9);
  // A shard of 10 requests against the whole of 30: the spread shrinks by sqrt(9 / 29).
  EXPECT_NEAR(point["schedule_spread_rps"].get<double>(), std::sqrt(9.0 / 29.0), 1e-9);

  const Json& entry = run[2]["metrics"]["rate"]["points"][0]["result"];
  EXPECT_EQ(entry["p99_ttft_ms"], whole["p99_ttft_ms"]);
  EXPECT_EQ(entry["p99_itl_ms"], whole["p99_itl_ms"]);
  EXPECT_EQ(entry["short_stops"], 3);
  EXPECT_EQ(entry["completed"], kRequests);
  EXPECT_NEAR(entry["duration_s"].get<double>(), 1.0, 0.01);  // 30 tokens at 30 a second

  const std::vector<Json> requests = lines_of(merged->requests);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  for (int r = 0; r < kRequests; ++r) EXPECT_EQ(requests[r]["request"], r);

  const Json meta = Json::parse(merged->meta);
  EXPECT_FALSE(meta.contains("shard"));
  EXPECT_EQ(meta["merged_shards"]["count"], kCount);
  EXPECT_EQ(meta["merged_shards"]["shards"].size(), 3u);
  EXPECT_EQ(meta["merged_shards"]["shards"][0]["index"], 0);
  EXPECT_DOUBLE_EQ(meta["points"][0]["client_busy"].get<double>(), 0.3);
  EXPECT_EQ(meta["points"][0]["concurrency"], 6);
  EXPECT_TRUE(merged->notes.empty());
}

// Each shard drew its schedule's spread for the requests it planned (its num_prompts), whatever
// it saved: the whole schedule's spread scales from those counts, 10 a shard and 30 in all.
TEST(MergeShards, SpreadScalesWithThePlannedRequests) {
  using Edit = std::function<void(std::vector<ShardDoc>&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"requests of the first shard not saved",
       [](auto& d) {
         d[0].requests.resize(6);
         d[0].run[1]["summary"]["completed"] = 6;  // as its point line counts them
       }},
      {"later turns saved",
       [](auto& d) {
         for (ShardDoc& doc : d) {
           const std::size_t firsts = doc.requests.size();
           for (std::size_t i = 0; i < firsts; ++i) {
             Json later = doc.requests[i];
             later["turn"] = 1;
             for (const char* key : {"scheduled_ms", "send_lag_ms", "queue_wait_ms"}) {
               later.erase(key);
             }
             doc.requests.push_back(later);
           }
           doc.run[1]["summary"]["completed"] = doc.requests.size();  // every turn counts
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShardDoc> docs = shard_docs();
    c.edit(docs);
    Expected<Merged> merged = merged_of(docs);
    ASSERT_TRUE(merged) << merged.error().display();
    const Json point = lines_of(merged->run)[1];
    EXPECT_EQ(point["num_prompts"], kRequests);
    EXPECT_NEAR(point["schedule_spread_rps"].get<double>(), std::sqrt(9.0 / 29.0), 1e-9);
  }
}

// Each client counts start_ms and end_ms from its own start; the merged requests count from
// the first shard's, found through the schedule they share (start - send lag - scheduled).
TEST(MergeShards, RequestTimesMoveOntoTheFirstShardsClock) {
  // Shard s started its clock 300 ms x s after shard 0's, so its readings are that much less.
  const auto timed = [](int r, double origin) {
    Json line = request_line(r);
    const double start = origin + 10.0 * r + 0.1 * (r % 7);
    line["start_ms"] = start;
    line["end_ms"] = start + 100.0 + r;
    return line;
  };
  const auto timed_docs = [&] {
    std::vector<ShardDoc> docs = shard_docs();
    for (int s = 0; s < kCount; ++s) {
      docs[s].requests.clear();
      for (int r = s; r < kRequests; r += kCount) {
        docs[s].requests.push_back(timed(r, 2000.0 - 300.0 * s));
      }
    }
    return docs;
  };
  std::vector<ShardDoc> docs = timed_docs();
  std::swap(docs[0], docs[1]);  // the first shard is index 0, wherever it is given
  Expected<Merged> merged = merged_of(docs);
  ASSERT_TRUE(merged) << merged.error().display();
  const std::vector<Json> requests = lines_of(merged->requests);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  for (int r = 0; r < kRequests; ++r) {
    SCOPED_TRACE(r);
    const Json want = timed(r, 2000.0);
    EXPECT_NEAR(requests[r]["start_ms"].get<double>(), want["start_ms"].get<double>(), 1e-6);
    EXPECT_NEAR(requests[r]["end_ms"].get<double>(), want["end_ms"].get<double>(), 1e-6);
    Json rest = requests[r];
    rest.erase("start_ms");
    rest.erase("end_ms");
    EXPECT_EQ(rest, Json::parse(request_line(r).dump()));  // nothing else moves
  }

  // A shard without a request that places the schedule on its clock keeps its times, as do
  // requests never sent.
  docs = timed_docs();
  for (Json& line : docs[2].requests) line["send_lag_ms"] = nullptr;
  docs[1].requests[0]["start_ms"] = nullptr;
  docs[1].requests[0]["end_ms"] = nullptr;
  merged = merged_of(docs);
  ASSERT_TRUE(merged) << merged.error().display();
  const std::vector<Json> kept = lines_of(merged->requests);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(kept[1]["start_ms"].is_null());
  EXPECT_TRUE(kept[1]["end_ms"].is_null());
  EXPECT_NEAR(kept[4]["start_ms"].get<double>(), timed(4, 2000.0)["start_ms"].get<double>(), 1e-6);
  EXPECT_NEAR(kept[5]["start_ms"].get<double>(), timed(5, 1400.0)["start_ms"].get<double>(), 1e-6);
}

TEST(MergeShards, RefusesSetsThatAreNotOneRunByName) {
  using Edit = std::function<void(std::vector<ShardDoc>&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"not a shard", [](auto& d) { d[1].meta.erase("shard"); },
       "s1 is not a shard of a run: its run-meta.json has no \"shard\""},
      {"another count", [](auto& d) { d[1].meta["shard"]["count"] = 4; },
       "different shard counts: s0 has 3, s1 has 4"},
      {"another model", [](auto& d) { d[2].meta["model"] = "other"; },
       "different identities (model): s0 has \"m\", s2 has \"other\""},
      {"another harness", [](auto& d) { d[2].meta["bench_binary_version"] = "2.0"; },
       "different identities (bench_binary_version): s0 has \"1.0\", s2 has \"2.0\""},
      {"another job", [](auto& d) { d[1].meta["shard"]["job_sha256"] = "def"; },
       "different jobs (job_sha256): s0 has \"abc\", s1 has \"def\""},
      {"another epoch",
       [](auto& d) {
         d[1].meta["shard"]["epoch_unix_ns"] = 6'000'000'000;
         d[1].meta["shard"]["start_at"] = "1970-01-01T00:00:06Z";
       },
       "different epochs (startAt): s0 has \"1970-01-01T00:00:05Z\", s1 has "
       "\"1970-01-01T00:00:06Z\""},
      {"missing index", [](auto& d) { d.pop_back(); },
       "index 2 of 3 missing: give every shard's folder"},
      {"repeated index", [](auto& d) { d[2].meta["shard"]["index"] = 1; },
       "index 1 repeated: s1 and s2"},
      {"unfinished", [](auto& d) { d[0].run.pop_back(); },
       "s0 has no result line: the run did not finish"},
      {"other points", [](auto& d) { d[2].run[1]["offered_rps"] = 200.0; },
       "different points: s0 has point 0 at 100.0, s2 has 200.0"},
      {"overlap", [](auto& d) { d[1].requests.push_back(request_line(0)); },
       "request 0 of point 0 was saved twice: the shards overlap"},
      // Each point line counts its requests: a requests file that holds others was cut short
      // or edited, and its missing requests must not pass for requests never sent.
      {"requests cut short", [](auto& d) { d[1].requests.resize(4); },
       "s1/requests.jsonl holds 4 requests of point 0 where its point line counts 10 "
       "(completed and failed): the file was cut short or edited"},
      {"failures not saved",
       [](auto& d) { d[2].run[1]["summary"]["failure_counts"] = {{"timeout", 2}}; },
       "s2/requests.jsonl holds 10 requests of point 0 where its point line counts 12 "
       "(completed and failed): the file was cut short or edited"},
      {"completed beyond any count", [](auto& d) { d[0].run[1]["summary"]["completed"] = 1e20; },
       "s0/run.jsonl: point 0: \"completed\" or \"failure_counts\" is no count"},
      {"a failure count negative",
       [](auto& d) { d[1].run[1]["summary"]["failure_counts"] = {{"timeout", -1}}; },
       "s1/run.jsonl: point 0: \"completed\" or \"failure_counts\" is no count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShardDoc> docs = shard_docs();
    c.edit(docs);
    Expected<Merged> merged = merged_of(docs);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), "usage error: merge: " + c.error);
  }
}

// A shard folder whose files lack a member the merge reads, or hold it as another kind of
// value, is refused by the file's name; members that the merge only compares or copies may be
// missing.
TEST(MergeShards, MalformedShardFilesAreRefusedByName) {
  using Edit = std::function<void(std::vector<ShardDoc>&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string error;  // empty: merged
  } cases[] = {
      {"index as text", [](auto& d) { d[1].meta["shard"]["index"] = "1"; },
       "s1/run-meta.json: \"index\" in \"shard\" is not a whole number"},
      {"no count", [](auto& d) { d[2].meta["shard"].erase("count"); },
       "s2/run-meta.json: \"count\" is missing from \"shard\""},
      {"boot as a number", [](auto& d) { d[1].meta["shard"]["boot_id"] = 5; },
       "s1/run-meta.json: \"boot_id\" in \"shard\" is not text"},
      {"wall clock as text", [](auto& d) { d[2].meta["shard"]["wall_at_start_unix_ns"] = "0"; },
       "s2/run-meta.json: \"wall_at_start_unix_ns\" in \"shard\" is not an integer"},
      {"start as a number", [](auto& d) { d[0].meta["started_at"] = 7; },
       "s0/run-meta.json: \"started_at\" in the run's meta is not text"},
      {"points not a list", [](auto& d) { d[1].meta["points"] = 3; },
       "s1/run-meta.json: \"points\" in the run's meta is not a list"},
      {"event as a number", [](auto& d) { d[1].run[0]["event"] = 3; },
       "s1/run.jsonl: \"event\" in line 1 is not text"},
      {"point without summary", [](auto& d) { d[2].run[1].erase("summary"); },
       "s2/run.jsonl: \"summary\" is missing from line 2"},
      {"phase as a number", [](auto& d) { d[1].run[1]["phase"] = 1; },
       "s1/run.jsonl: \"phase\" in line 2 is not text"},
      {"columns as a number", [](auto& d) { d[0].run[2]["columns"] = 5; },
       "s0/run.jsonl: \"columns\" in line 3 is not an object"},
      {"rate figures as a number", [](auto& d) { d[1].run[2]["metrics"]["rate"] = 5; },
       "s1/run.jsonl: \"rate\" in the metrics of line 3 is not an object"},
      {"point index as text", [](auto& d) { d[1].requests[2]["point"] = "0"; },
       "s1/requests.jsonl: \"point\" in line 3 is not a whole number"},
      {"turn null", [](auto& d) { d[2].requests[0]["turn"] = nullptr; },
       "s2/requests.jsonl: \"turn\" in line 1 is not a whole number"},
      {"no model", [](auto& d) { d[1].meta.erase("model"); },
       "different identities (model): s0 has \"m\", s1 has none"},
      {"no status", [](auto& d) { d[2].run[2].erase("status"); },
       "different statuses: s0 has \"ok\", s2 has none"},
      {"no phase", [](auto& d) { d[1].run[1].erase("phase"); },
       "different points: s0 has point 0 at 100.0, s1 has 100.0"},
      {"no epoch in any shard",
       [](auto& d) {
         for (auto& x : d) x.meta["shard"].erase("epoch_unix_ns");
       },
       ""},
      {"host figures in the first shard only",
       [](auto& d) { d[0].run[1]["summary"]["host"] = {{"load_1m", 1.0}}; }, ""},
      {"no rate points", [](auto& d) { d[0].run[2]["metrics"]["rate"].erase("points"); }, ""},
      // Figures no client writes: a count out of range is refused or adds nothing, never
      // converted as it is.
      {"concurrency 1e20", [](auto& d) { d[1].run[1]["concurrency"] = 1e20; },
       "s1/run.jsonl: \"concurrency\" in line 2 is not a whole number below 2^32"},
      {"negative concurrency", [](auto& d) { d[2].run[1]["concurrency"] = -1; },
       "s2/run.jsonl: \"concurrency\" in line 2 is not a whole number below 2^32"},
      {"requests past 32 bits", [](auto& d) { d[0].run[1]["num_prompts"] = 5'000'000'000u; },
       "s0/run.jsonl: \"num_prompts\" in line 2 is not a whole number below 2^32"},
      {"short stops 1e20",
       [](auto& d) { d[1].run[2]["metrics"]["rate"]["points"][0]["result"]["short_stops"] = 1e20; },
       ""},
      {"short stops negative",
       [](auto& d) { d[2].run[2]["metrics"]["rate"]["points"][0]["result"]["short_stops"] = -3.5; },
       ""},
      {"no columns", [](auto& d) { d[0].run[2].erase("columns"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShardDoc> docs = shard_docs();
    c.edit(docs);
    Expected<Merged> merged = merged_of(docs);
    if (c.error.empty()) {
      EXPECT_TRUE(merged) << merged.error().display();
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), "usage error: merge: " + c.error);
  }
}

// The engine's metrics as the clients read them: one series per URL, from the first shard that
// read it (clients that read one engine would repeat each other's reads), in time order.
TEST(MergeShards, EngineMetricsOfTheShardsAreKept) {
  const auto read = [](int t, const char* url, int running) {
    return jsonval::dump_compact(
               Json{{"phase", "rate"}, {"running", running}, {"t_ms", t}, {"url", url}}) +
           "\n";
  };
  std::vector<ShardTexts> texts;
  const std::vector<ShardDoc> docs = shard_docs();
  for (int i = 0; i < kCount; ++i) texts.push_back(docs[i].texts("s" + std::to_string(i)));
  texts[0].engine_metrics = read(10, "http://a/metrics", 1) + read(30, "http://a/metrics", 3);
  texts[1].engine_metrics = read(12, "http://a/metrics", 9) + read(20, "http://b/metrics", 2) +
                            "cut sho";
  Expected<Merged> merged = merge_shards(texts);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->engine_metrics, read(10, "http://a/metrics", 1) +
                                        read(20, "http://b/metrics", 2) +
                                        read(30, "http://a/metrics", 3));
  // No shard read the engine's metrics: none in the merged run either.
  texts[0].engine_metrics.clear();
  texts[1].engine_metrics.clear();
  merged = merge_shards(texts);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->engine_metrics, "");
}

TEST(MergeShards, ClocksThatDisagreeAreSaid) {
  const ClockReading a{"a", "boot", 1'000'000'000, 50'000'000};
  // Started 20 ms later by the shared monotonic clock, 22.5 ms later by its wall clock.
  const ClockReading off{"b", "boot", 1'022'500'000, 70'000'000};
  const ClockReading near{"c", "boot", 1'020'900'000, 70'000'000};
  const ClockReading other{"d", "other boot", 5, 5};
  const ClockReading ab[] = {a, off};
  const std::vector<std::string> notes = clock_notes(ab);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "the wall clocks of a and b disagree by 2.500 ms beyond their start gap: "
                      "their schedules did not line up");
  const ClockReading ac[] = {a, near};
  EXPECT_TRUE(clock_notes(ac).empty());
  const ClockReading ad[] = {a, other};
  ASSERT_EQ(clock_notes(ad).size(), 1u);
  EXPECT_NE(clock_notes(ad)[0].find("different hosts"), std::string::npos);
  // Readings at the ends of the 64-bit range: their gaps do not fit 64 bits, and are told.
  const ClockReading low{"low", "boot", INT64_MIN, INT64_MAX};
  const ClockReading high{"high", "boot", INT64_MAX, INT64_MIN};
  const ClockReading ends[] = {low, high};
  ASSERT_EQ(clock_notes(ends).size(), 1u);
  EXPECT_EQ(clock_notes(ends)[0],
            "the wall clocks of low and high disagree by 36893488147419.102 ms beyond their "
            "start gap: their schedules did not line up");
}

}  // namespace
}  // namespace tavrin::merge
