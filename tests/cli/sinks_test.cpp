// The run's outputs without a terminal: the notice and the saved record of a point measured
// while the client's event loop was near saturation, and a run stopped in a point.
#include "sink/sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/run_data.h"
#include "sink/folder_sink.h"
#include "sink/terminal_sink.h"
#include "support/capture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using jsonval::Json;

using testing::captured_stderr;

// Measures and writes one point at concurrency 64 whose busiest loop was `busy`.
void one_point(sink::Sinks& view, std::optional<double> busy) {
  ladder::LadderPoint point;
  point.concurrency = 64;
  point.stats = Json{{"completed", 1}};
  std::vector<stream::RequestSample> samples(1);
  view.point_starting(64, 1);
  view.point_measured(point, samples, {}, busy);
  const Json line = {{"concurrency", 64}, {"event", "point"}, {"phase", "ladder"}};
  view.on_line(line, jsonval::dump_compact(line) + "\n");
}

TEST(RunOutputs, NearSaturationIsSaidOnceAboveTheThreshold) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin-run-view-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  saved_run::RunMeta meta;
  sink::Sinks view;
  view.add(std::make_unique<sink::FolderSink>(
      std::move(saved_run::OutputFolder::create(dir, meta).value())));
  view.add(std::make_unique<sink::NoticeSink>());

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
TEST(RunOutputs, StoppedMidPointKeepsWhatThePointFinished) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin-run-view-stop-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  sink::Sinks view;
  view.add(std::make_unique<sink::FolderSink>(
      std::move(saved_run::OutputFolder::create(dir, saved_run::RunMeta{}).value())));
  view.add(std::make_unique<sink::NoticeSink>());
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

// Every output sees the run in order: each measured point paired with its line (its place among
// the point lines, the figures of its row), and the point a stop lands in, measured but not
// written, named with what it completed of what it planned. Nothing reaches them after the end.
TEST(RunOutputs, EachSinkSeesTheRunInOrder) {
  struct Recorder final : sink::RunSink {
    explicit Recorder(std::vector<std::string>& log) : log(log) {}
    void phase(std::string_view name) override { log.push_back("phase " + std::string(name)); }
    void point_starting(const sink::PointStart& p) override {
      log.push_back("start " + std::string(p.phase) + " " + std::to_string(p.concurrency) + "/" +
                    std::to_string(p.num_prompts));
    }
    void point_measured(const sink::MeasuredPoint& p) override {
      log.push_back("measured " + std::to_string(p.samples.size()));
    }
    void point_written(const sink::WrittenPoint& p) override {
      log.push_back("written " + std::to_string(p.index) + " " + p.row.phase + " " +
                    std::to_string(p.row.concurrency) + " ok " +
                    std::to_string(static_cast<int>(p.row.ok.value_or(-1))));
    }
    void finish(const sink::RunEnd& end) override {
      std::string text = "end " + std::string(end.status);
      if (const sink::UnfinishedPoint* u = end.unfinished) {
        text += " in " + std::string(u->phase) + " " + std::to_string(u->concurrency) + " #" +
                std::to_string(u->index) + " " + std::to_string(u->completed) + "/" +
                std::to_string(u->planned) + (u->measured ? " measured" : "");
      }
      log.push_back(text);
    }
    std::vector<std::string>& log;
  };
  std::vector<std::string> first, second;
  sink::Sinks sinks;
  sinks.add(std::make_unique<Recorder>(first));
  sinks.add(std::make_unique<Recorder>(second));
  const auto write = [&](const Json& line) { sinks.on_line(line, jsonval::dump_compact(line) + "\n"); };
  write({{"event", "phase"}, {"phase", "ladder"}});
  ladder::LadderPoint point;
  point.concurrency = 4;
  point.stats = Json{{"completed", 3}};
  std::vector<stream::RequestSample> samples(4);
  sinks.point_starting(4, 10);
  sinks.point_measured(point, samples, {}, std::nullopt);
  write({{"concurrency", 4}, {"event", "point"}, {"phase", "ladder"}});
  point.stats = Json{{"completed", 5}};
  sinks.point_starting(8, 20);
  sinks.point_measured(point, samples, {}, std::nullopt);
  sinks.finish("interrupted");
  write({{"event", "phase"}, {"phase", "late"}});
  sinks.finish("failed");

  const std::vector<std::string> expected = {
      "phase ladder", "start ladder 4/10", "measured 4", "written 0 ladder 4 ok 3",
      "start ladder 8/20", "measured 4", "end interrupted in ladder 8 #1 5/20 measured"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

}  // namespace
}  // namespace tavrin
