#include "saved_run/saved_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

namespace tavrin::saved_run {
namespace {

namespace fs = std::filesystem;
using stream::RequestFailureReason;
using stream::RequestSample;
using stream::StampSource;
using jsonval::Json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SavedRun, RequestRecordsKeepEveryMeasurementUnderSortedKeys) {
  RequestSample completed;
  completed.ttft_ms = 41.5;
  completed.e2el_ms = 130.25;
  completed.itl_ms = {3.0, 4.5};
  completed.output_tokens = 3;
  completed.content_reads = 2;
  completed.completed = true;
  completed.stamp = StampSource::Kernel;
  RequestSample refused;
  refused.failure_reason = RequestFailureReason::HttpError;
  refused.http_status = 503;

  EXPECT_EQ(jsonval::dump_compact(request_record({"bisection", 48, 3, 17, 2}, completed)),
            R"({"concurrency":48,"content_reads":2,"e2el_ms":130.25,"failure_reason":null,)"
            R"("http_status":null,)"
            R"("itl_ms":[3.0,4.5],"output_tokens":3,"phase":"bisection","point":3,"request":17,)"
            R"("stamp":"kernel","ttft_ms":41.5,"turn":2})");
  // A request of the point the run stopped in says so.
  EXPECT_TRUE(jsonval::dump_compact(request_record({"rate", 4, 1, 0, 0, true}, refused))
                  .ends_with(R"("turn":0,"unfinished_point":true})"));
  EXPECT_EQ(jsonval::dump_compact(request_record({"ladder", 1, 0, 0}, refused)),
            R"({"concurrency":1,"content_reads":0,"e2el_ms":null,"failure_reason":"http_error",)"
            R"("http_status":503,)"
            R"("itl_ms":[],"output_tokens":0,"phase":"ladder","point":0,"request":0,)"
            R"("stamp":"read","ttft_ms":null,"turn":0})");
}

// With the run's start known, a line is placed on the run's clock: a completed request ends
// at its last event (start + e2el), a failed one when its failure was taken, and a request that
// never started has neither.
TEST(SavedRun, RequestLinesOnTheRunsClock) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point run_start = Clock::now();
  const auto at = [&](double ms) {
    return run_start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(ms));
  };
  RequestSample completed;
  completed.completed = true;
  completed.ttft_ms = 40;
  completed.e2el_ms = 250;
  completed.started_at = at(1000);
  completed.ended_at = at(1251);  // read a millisecond after its last event
  RequestSample failed;
  failed.failure_reason = RequestFailureReason::DecodeTimeout;
  failed.ttft_ms = 40;
  failed.e2el_ms = 90;  // its last event; it failed at the idle window's end
  failed.started_at = at(2000);
  failed.ended_at = at(32000);
  RequestSample never;
  never.failure_reason = RequestFailureReason::ConnectionFailed;
  struct Case {
    const char* label;
    const RequestSample& sample;
    std::optional<double> start, end;
  } cases[] = {{"completed", completed, 1000, 1250},
               {"failed", failed, 2000, 32000},
               {"never started", never, std::nullopt, std::nullopt}};
  RequestPlace place{"ladder", 1, 0, 0};
  place.run_start = run_start;
  for (const Case& c : cases) {
    const jsonval::Json line = request_record(place, c.sample);
    ASSERT_TRUE(line.contains("start_ms") && line.contains("end_ms")) << c.label;
    if (!c.start) {
      EXPECT_TRUE(line["start_ms"].is_null() && line["end_ms"].is_null()) << c.label;
      continue;
    }
    EXPECT_NEAR(line["start_ms"].get<double>(), *c.start, 1e-3) << c.label;
    EXPECT_NEAR(line["end_ms"].get<double>(), *c.end, 1e-3) << c.label;
  }
  // Without the run's start, the line is as before.
  EXPECT_FALSE(request_record({"ladder", 1, 0, 0}, completed).contains("start_ms"));
}

// Every number a person or a script reads in the saved files has at most six decimals
// (nanoseconds in ms): no binary noise such as 2.4008990000000003.
TEST(SavedRun, SavedNumbersHaveAtMostSixDecimals) {
  RequestSample s;
  s.ttft_ms = 0.1 + 0.2;
  s.e2el_ms = 2.4008990000000003;
  s.itl_ms = {1.0 / 3.0, 2.0000004999, 1e-7, 123456.1234567};
  s.output_tokens = 5;
  s.completed = true;
  const std::string line = jsonval::dump_compact(request_record({"ladder", 1, 0, 0}, s));
  const std::regex number(R"([:,\[](-?[0-9][-0-9.eE+]*))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), number);
       it != std::sregex_iterator(); ++it) {
    const std::string n = (*it)[1].str();
    const auto dot = n.find('.');
    if (dot != std::string::npos) {
      EXPECT_LE(n.size() - dot - 1, 6u) << n << " in " << line;
    }
    EXPECT_EQ(n.find_first_of("eE"), std::string::npos) << n << " in " << line;
  }
  EXPECT_NE(line.find(R"("itl_ms":[0.333333,2.0,0.0,123456.123457])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("ttft_ms":0.3,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("e2el_ms":2.400899,)"), std::string::npos) << line;
  const Json meta = run_meta_json({"m", std::nullopt, "balanced", "t", "ok",
                                   {{"ladder", 1, 0, 0.1 + 0.2, 2.0 / 3.0}}, std::nullopt});
  EXPECT_EQ(jsonval::dump_compact(meta["points"]),
            R"([{"burst_share":0.666667,"client_busy":0.3,"concurrency":1,"phase":"ladder",)"
            R"("point":0}])");
}

TEST(SavedRun, UtcTimestampInWholeSeconds) {
  const auto at =
      std::chrono::system_clock::from_time_t(1781259930) + std::chrono::milliseconds(999);
  EXPECT_EQ(utc_timestamp(at), "2026-06-12T10:25:30Z");
}

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrin-saved-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunMeta meta() const {
    RunMeta m;
    m.model = "m";
    m.profile = "balanced";
    m.started_at = "2026-06-12T10:25:30Z";
    return m;
  }

  fs::path dir_;
};

TEST_F(OutputFolderTest, EveryFileIsCompleteAfterEachStep) {
  auto created = OutputFolder::create(dir_ / "nested" / "run", meta());
  ASSERT_TRUE(created) << created.error().display();
  OutputFolder& folder = **created;
  const fs::path dir = dir_ / "nested" / "run";
  EXPECT_EQ(slurp(dir / "run.jsonl"), "");
  EXPECT_EQ(slurp(dir / "requests.jsonl"), "");
  EXPECT_EQ(slurp(dir / "run-meta.json"),
            R"({"bench_binary_version":"0.1.0","model":"m","objective":null,"points":[],)"
            R"("profile":"balanced","started_at":"2026-06-12T10:25:30Z","status":"running"})"
            "\n");

  folder.append_protocol_line("{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
  RequestSample s;
  s.output_tokens = 2;
  folder.append_point({"ladder", 4, 0, 0.25, std::nullopt}, std::vector<RequestSample>(3, s));
  folder.append_point({"repeat", 4, 1, 0.875, std::nullopt}, std::vector<RequestSample>(1, s));
  // Written through at once, before the folder is closed.
  EXPECT_EQ(slurp(dir / "run.jsonl"), "{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
  std::istringstream lines(slurp(dir / "requests.jsonl"));
  std::vector<std::pair<int, int>> places;
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line);
    places.emplace_back(j["point"], j["request"]);
  }
  EXPECT_EQ(places, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}}));

  folder.set_status("interrupted");
  const Json m = Json::parse(slurp(dir / "run-meta.json"));
  EXPECT_EQ(m["status"], "interrupted");
  EXPECT_EQ(m["points"],
            Json::parse(R"([{"burst_share":null,"client_busy":0.25,"concurrency":4,)"
                        R"("phase":"ladder","point":0},{"burst_share":null,"client_busy":0.875,)"
                        R"("concurrency":4,"phase":"repeat","point":1}])"));
  EXPECT_FALSE(fs::exists(dir / "run-meta.json.tmp"));
}

// A write that fails (a file that leads to /dev/full, as a full disk answers) is the folder's
// failure: kept with its cause, the status "failed" from then on whatever the run says, and
// nothing more appended, so every file still ends with its last whole line. Only run-meta.json
// finds a way round: with no room for its copy aside, it is rewritten in the room it holds.
TEST_F(OutputFolderTest, AFailedWriteFailsTheFolderAndKeepsWhatWasWritten) {
  const struct {
    const char* full;  // the file that leads to /dev/full
    bool fails;
  } cases[] = {{"requests.jsonl", true}, {"run.jsonl", true}, {"run-meta.json.tmp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const bool appended = std::string(c.full) != "run-meta.json.tmp";
    if (appended) fs::create_symlink("/dev/full", dir_ / c.full);
    auto created = OutputFolder::create(dir_, meta());
    ASSERT_TRUE(created) << created.error().display();
    OutputFolder& folder = **created;
    if (!appended) fs::create_symlink("/dev/full", dir_ / c.full);
    folder.append_protocol_line("{\"event\":\"phase\"}\n");
    RequestSample s;
    s.output_tokens = 2;
    folder.append_point({"ladder", 4, 0, 0.25, std::nullopt}, std::vector<RequestSample>(3, s));
    folder.append_protocol_line("{\"event\":\"point\"}\n");
    folder.append_point({"ladder", 8, 1, 0.25, std::nullopt}, std::vector<RequestSample>(2, s));
    folder.set_status("ok");

    const Json m = Json::parse(slurp(dir_ / "run-meta.json"));
    if (!c.fails) {
      EXPECT_FALSE(folder.failure()) << *folder.failure();
      EXPECT_EQ(m["status"], "ok");
      EXPECT_EQ(m["points"].size(), 2u);
      EXPECT_EQ(slurp(dir_ / "run.jsonl"), "{\"event\":\"phase\"}\n{\"event\":\"point\"}\n");
      continue;
    }
    const std::string cause = "cannot write " + (dir_ / c.full).string() +
                              ": No space left on device (os error 28)";
    ASSERT_TRUE(folder.failure());
    EXPECT_EQ(*folder.failure(), cause);
    EXPECT_EQ(m["status"], "failed");
    EXPECT_EQ(m["failure"], cause);
    // Nothing is appended after the failure, and a point whose requests were not saved is
    // not listed.
    EXPECT_TRUE(m["points"].empty()) << m.dump();
    if (std::string(c.full) == "requests.jsonl") {
      EXPECT_EQ(slurp(dir_ / "run.jsonl"), "{\"event\":\"phase\"}\n");
    } else {
      EXPECT_EQ(slurp(dir_ / "requests.jsonl"), "");
    }
  }
}

TEST_F(OutputFolderTest, AFolderThatCannotBeMadeIsAUsageError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  auto created = OutputFolder::create(dir_ / "file" / "run", meta());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Usage);
  EXPECT_NE(created.error().display().find("--output-dir " + (dir_ / "file" / "run").string()),
            std::string::npos)
      << created.error().display();
}

}  // namespace
}  // namespace tavrin::saved_run
