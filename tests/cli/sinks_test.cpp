// The run's view without a terminal: the notice and the saved record of a point measured while
// the client's event loop was near saturation.
#include "main/run_view.h"

#include <gtest/gtest.h>

#include "report/run_data.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using jsonval::Json;

using testing::captured_stderr;

// Measures and writes one point at concurrency 64 whose busiest loop was `busy`.
void one_point(RunView& view, std::optional<double> busy) {
  ladder::LadderPoint point;
  point.concurrency = 64;
  point.stats = Json{{"completed", 1}};
  std::vector<stream::RequestSample> samples(1);
  view.point_starting(64, 1);
  view.point_measured(point, samples, {}, busy);
  const Json line = {{"concurrency", 64}, {"event", "point"}, {"phase", "ladder"}};
  view.on_line(line, jsonval::dump_compact(line) + "\n");
}

TEST(RunView, NearSaturationIsSaidOnceAboveTheThreshold) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin-run-view-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  RunViewOptions options;
  saved_run::RunMeta meta;
  options.folder = std::move(saved_run::OutputFolder::create(dir, meta).value());
  RunView view(std::move(options));

  EXPECT_EQ(captured_stderr([&] { one_point(view, 0.8); }), "");
  // Not judged (the point measured nothing, or too briefly): no notice, and nothing saved.
  EXPECT_EQ(captured_stderr([&] { one_point(view, std::nullopt); }), "");
  EXPECT_EQ(captured_stderr([&] { one_point(view, 0.934); }),
            "[bench] ladder point at concurrency 64: client near saturation: latencies may include "
            "client delay (busiest event loop 93% busy)\n");
  view.finish("failed");

  std::ifstream in(dir / "run-meta.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json saved = Json::parse(text.str());
  EXPECT_EQ(saved["status"], "failed");
  ASSERT_EQ(saved["points"].size(), 3u);
  EXPECT_TRUE(saved["points"][1]["client_busy"].is_null());
  EXPECT_EQ(saved["points"][2]["client_busy"], 0.934);
  EXPECT_EQ(saved["points"][2]["point"], 2);
  fs::remove_all(dir);
}

// A run stopped while a point runs keeps the requests that point finished, each with its index
// in the point and its turn, marked unfinished and outside the listed points.
TEST(RunView, StoppedMidPointKeepsWhatThePointFinished) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin-run-view-stop-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  RunViewOptions options;
  options.folder = std::move(saved_run::OutputFolder::create(dir, saved_run::RunMeta{}).value());
  RunView view(std::move(options));
  one_point(view, std::nullopt);
  const Json phase = {{"event", "phase"}, {"phase", "ladder"}};
  view.on_line(phase, jsonval::dump_compact(phase) + "\n");
  generator::PointProgress* progress = view.point_starting(8, 30);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(progress->keep_samples);
  {
    std::lock_guard lock(progress->kept.mutex);
    progress->kept.samples.resize(2);
    progress->kept.samples[0].completed = true;
    progress->kept.origins = {{7, 0}, {3, 1}};
  }
  view.finish("interrupted");

  std::ifstream in(dir / "requests.jsonl");
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("unfinished_point"));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i]["unfinished_point"], true);
    EXPECT_EQ(lines[i]["point"], 1);
    EXPECT_EQ(lines[i]["concurrency"], 8);
  }
  EXPECT_EQ(lines[1]["request"], 7);
  EXPECT_EQ(lines[2]["request"], 3);
  EXPECT_EQ(lines[2]["turn"], 1);
  std::ifstream meta_in(dir / "run-meta.json");
  std::stringstream meta;
  meta << meta_in.rdbuf();
  const Json saved = Json::parse(meta.str());
  EXPECT_EQ(saved["status"], "interrupted");
  EXPECT_EQ(saved["points"].size(), 1u);
  // The point is named apart, with what it completed of what it planned, and is not judged.
  EXPECT_EQ(saved["unfinished_point"],
            Json::parse(R"({"completed":1,"concurrency":8,"phase":"ladder","planned":30,"point":1})"));
  auto run = report::read_run(report::RunTexts{"", meta.str(), std::nullopt}, "run.jsonl");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->unfinished.value_or(""),
            "point ladder at concurrency 8: in progress: 1 of 30 completed; not judged");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
