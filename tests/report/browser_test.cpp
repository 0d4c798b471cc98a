// The report as a person opens it: written by the built program from two committed runs, then
// loaded in headless Chromium, which runs its scripts, dumps the resulting page and takes a
// screenshot. Nothing is fetched: the page is a local file that needs no network.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/spawn.h"

namespace {

namespace fs = std::filesystem;
using tavrin::testing::run_binary;

const fs::path kFixtures = TAVRIN_REPORT_FIXTURES;
const std::string kLabelA =
    "sim-model \u00b7 balanced \u00b7 serving \u00b7 2026-12-15 09:05 UTC";
const std::string kLabelB =
    "sim-model \u00b7 balanced \u00b7 serving \u00b7 2026-12-15 09:08 UTC";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReportInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(TAVRIN_CHROMIUM, "") << "chromium not found: scripts/setup installs it";
    std::string pattern = (fs::temp_directory_path() / "report-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the page of `runs` with the program's report command; returns its path.
  fs::path write_report(const std::vector<fs::path>& runs) {
    const fs::path out = dir_ / "report.html";
    std::vector<std::string> args = {"report"};
    for (const auto& r : runs) args.push_back(r.string());
    args.insert(args.end(), {"--out", out.string()});
    const auto r = run_binary(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    return out;
  }

  // Runs headless Chromium on the page with `mode` ("--dump-dom" or "--screenshot=FILE");
  // returns what it wrote to standard output.
  std::string chromium(const fs::path& page, const std::string& mode) {
    const fs::path profile = dir_ / ("profile-" + std::to_string(++runs_));
    fs::create_directories(profile);
    const fs::path out = dir_ / "chromium.out";
    const std::string command =
        "timeout 120 '" + std::string(TAVRIN_CHROMIUM) +
        "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--hide-scrollbars --window-size=1280,2400 --virtual-time-budget=5000 "
        "--user-data-dir='" +
        profile.string() + "' " + mode + " 'file://" + page.string() + "' >'" + out.string() +
        "' 2>'" + (dir_ / "chromium.err").string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_text(dir_ / "chromium.err");
    return read_text(out);
  }

  fs::path dir_;
  int runs_ = 0;
};

// Pixels within a small distance of `rgb` in an RGB image.
std::size_t pixels_near(const std::vector<unsigned char>& rgb, unsigned colour) {
  const int want[3] = {int(colour >> 16), int((colour >> 8) & 0xff), int(colour & 0xff)};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bool near = true;
    for (int c = 0; c < 3; ++c) near = near && std::abs(int(rgb[i + c]) - want[c]) <= 24;
    n += near ? 1 : 0;
  }
  return n;
}

std::vector<unsigned char> read_png_rgb(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

TEST_F(ReportInBrowser, TwoRunsAreDrawnWithoutScriptErrors) {
  const fs::path page =
      write_report({kFixtures / "bf16" / "run.jsonl", kFixtures / "fp8" / "run.jsonl"});
  const std::string html = read_text(page);
  EXPECT_EQ(html.find("<link"), std::string::npos);  // nothing to fetch: self-contained
  EXPECT_EQ(html.find(" src="), std::string::npos);

  const std::string dom = chromium(page, "--dump-dom");
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos) << dom.substr(0, 400);
  EXPECT_NE(dom.find("data-report-charts=\"6\""), std::string::npos);
  std::size_t canvases = 0;
  for (auto at = dom.find("<canvas"); at != std::string::npos; at = dom.find("<canvas", at + 1)) {
    ++canvases;
  }
  EXPECT_EQ(canvases, 6u);
  EXPECT_NE(dom.find(kLabelA), std::string::npos);
  EXPECT_NE(dom.find(kLabelB), std::string::npos);
  EXPECT_NE(dom.find("client near saturation: latencies may include client delay"),
            std::string::npos);
  // The trade-off chart's concurrency labels: drawn, and none over another.
  EXPECT_EQ(dom.find("data-report-labels=\"0\""), std::string::npos);
  EXPECT_NE(dom.find("data-report-labels=\""), std::string::npos);
  EXPECT_NE(dom.find("data-report-label-overlaps=\"0\""), std::string::npos);

  // Both runs' colours fill far more pixels than their small swatches: the curves are drawn.
  const fs::path shot = dir_ / "shot.png";
  chromium(page, "--screenshot=" + shot.string());
  const auto rgb = read_png_rgb(shot);
  ASSERT_FALSE(rgb.empty()) << "no screenshot";
  EXPECT_GT(pixels_near(rgb, 0x1f5fbf), 3000u);
  EXPECT_GT(pixels_near(rgb, 0xd1495b), 3000u);
}

// How many measured points the chart `id` drew, from the page's own count.
int plotted(const std::string& dom, const std::string& id) {
  const auto list = dom.find("data-report-plotted=\"");
  if (list == std::string::npos) return -1;
  const auto at = dom.find(id + ":", list);
  if (at == std::string::npos) return -1;
  return std::atoi(dom.c_str() + at + id.size() + 1);
}

// The text of the headline table's row named `name`, tags removed.
std::string headline_row(const std::string& dom, const std::string& name) {
  const auto at = dom.find(">" + name);
  if (at == std::string::npos) return "";
  std::string row = dom.substr(at, dom.find("</tr>", at) - at);
  std::string text;
  bool tag = false;
  for (char c : row) {
    if (c == '<') tag = true;
    if (!tag) text += c;
    if (c == '>') tag = false;
  }
  return text;
}

// A serving run stopped with Ctrl-C after its concurrency-1 point: no result line, but the
// point line and every request of it saved. The headline and the latency charts come from the
// saved requests, and the page says so.
TEST_F(ReportInBrowser, InterruptedRunShowsItsSavedFigures) {
  const fs::path page = write_report({kFixtures / "interrupted" / "run.jsonl"});
  const std::string dom = chromium(page, "--dump-dom");
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos) << dom.substr(0, 400);
  for (const std::string row : {"Output speed of one stream", "Time to first token, p50",
                                "Inter-token latency, p50", "Inter-token latency, p99",
                                "Whole request, p50"}) {
    const std::string text = headline_row(dom, row);
    ASSERT_FALSE(text.empty()) << row;
    EXPECT_EQ(text.find("\u2014"), std::string::npos) << row << ": " << text;
  }
  EXPECT_GT(plotted(dom, "itl"), 0);
  EXPECT_GT(plotted(dom, "tradeoff"), 0);
  EXPECT_GT(plotted(dom, "ttft"), 0);
  EXPECT_NE(dom.find("the run ended before its result line (status interrupted); every figure "
                     "of it on this page was computed from the saved requests (requests.jsonl)"),
            std::string::npos);
}

// A rate sweep: its two closed-loop bounding points are the only points of the closed-loop
// charts (its rate repeats are not), and a run of rate points alone draws only the rate
// charts, none of them empty.
TEST_F(ReportInBrowser, RatePointsStayOffTheClosedLoopCharts) {
  const std::string rate_point =
      R"({"achieved_rps":RATE,"concurrency":4,"event":"point","num_prompts":40,"offered_rps":RATE,)"
      R"("phase":"PHASE","schedule_spread_rps":0.5,"scheduled_rps":RATE,"summary":{"completed":40,)"
      R"("median_ttft_ms":20.0,"output_throughput":300.0,"p99_tpot_ms":9.0,"request_goodput":RATE,)"
      R"("waited":0,"client_behind":false,"send_lag_ms":{"p50":0.1,"p99":0.4},)"
      R"("ttft_from_schedule_ms":{"p50":21.0,"p99":40.0}}})"
      "\n";
  const auto point = [&rate_point](const std::string& phase, const std::string& rate) {
    std::string line = rate_point;
    for (auto at = line.find("RATE"); at != std::string::npos; at = line.find("RATE"))
      line.replace(at, 4, rate);
    return line.replace(line.find("PHASE"), 5, phase);
  };
  const std::string ladder =
      R"({"concurrency":C,"event":"point","num_prompts":40,"phase":"ladder","summary":)"
      R"({"completed":40,"median_ttft_ms":20.0,"output_throughput":300.0,"p99_tpot_ms":9.0,)"
      R"("request_goodput":2.0}})"
      "\n";
  std::string sweep = R"({"event":"phase","phase":"ladder"})" "\n";
  for (const char* c : {"1", "4"}) sweep += std::string(ladder).replace(ladder.find('C'), 1, c);
  std::string rates;
  for (const char* r : {"2", "4", "6"}) rates += point("rate", r);
  sweep += rates + point("repeat", "6") + point("repeat", "6");
  fs::create_directories(dir_ / "sweep");
  fs::create_directories(dir_ / "rates");
  std::ofstream(dir_ / "sweep" / "run.jsonl") << sweep;
  std::ofstream(dir_ / "rates" / "run.jsonl") << rates;

  std::string dom = chromium(write_report({dir_ / "sweep" / "run.jsonl"}), "--dump-dom");
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos) << dom.substr(0, 400);
  EXPECT_EQ(plotted(dom, "goodput"), 2);
  EXPECT_EQ(plotted(dom, "ttft"), 2);
  EXPECT_EQ(plotted(dom, "rate-achieved"), 6);  // achieved and scheduled at each rate

  dom = chromium(write_report({dir_ / "rates" / "run.jsonl"}), "--dump-dom");
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos) << dom.substr(0, 400);
  EXPECT_NE(dom.find("data-report-charts=\"3\""), std::string::npos);
  for (const char* id : {"rate-latency", "rate-achieved", "rate-lag"}) {
    EXPECT_GT(plotted(dom, id), 0) << id;
  }
  EXPECT_EQ(dom.find("chart-throughput"), std::string::npos);
}

// A run whose meta file names a model made of markup: the page shows the text as it is, and
// nothing in it runs or ends the page's scripts early.
TEST_F(ReportInBrowser, MarkupInARunFileStaysText) {
  const fs::path run_dir = dir_ / "hostile";
  fs::create_directories(run_dir);
  fs::copy_file(kFixtures / "bf16" / "run.jsonl", run_dir / "run.jsonl");
  auto meta = nlohmann::json::parse(read_text(kFixtures / "bf16" / "run-meta.json"));
  const std::string model =
      "x</script><script>document.documentElement.setAttribute('data-pwned','1')</script>"
      "<!--<img src=y onerror=\"document.title='pwned'\">";
  meta["model"] = model;
  std::ofstream(run_dir / "run-meta.json") << meta.dump();

  const std::string dom = chromium(write_report({run_dir / "run.jsonl"}), "--dump-dom");
  EXPECT_EQ(dom.find("data-pwned=\"1\""), std::string::npos);
  EXPECT_EQ(dom.find("<title>pwned"), std::string::npos);
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos);
  EXPECT_NE(dom.find("data-report-charts=\"6\""), std::string::npos);
  EXPECT_NE(dom.find("x&lt;/script&gt;&lt;script&gt;document.documentElement"), std::string::npos);
}

// The number of values the timeline drew on canvas `id` (its data-drawn attribute); -1 when the
// canvas is missing or was not drawn.
int drawn(const std::string& dom, const std::string& id) {
  const auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return -1;
  const auto tag_end = dom.find('>', at);
  const auto attr = dom.find("data-drawn=\"", at);
  if (attr == std::string::npos || attr > tag_end) return -1;
  return std::atoi(dom.c_str() + attr + 12);
}

// A run saved with the run's clock and the engine's metrics: the client's seconds and the
// engine's reads are drawn on the timeline, and each point can be picked; without the engine's
// metrics the client part is drawn alone and the page says so.
TEST_F(ReportInBrowser, TimelineDrawsClientAndEngine) {
  const fs::path page = write_report({kFixtures / "timeline" / "run.jsonl"});
  const std::string dom = chromium(page, "--dump-dom");
  EXPECT_NE(dom.find("data-report-errors=\"\""), std::string::npos) << dom.substr(0, 400);
  EXPECT_GT(drawn(dom, "timeline-0-latency"), 0);
  EXPECT_GT(drawn(dom, "timeline-0-throughput"), 0);
  EXPECT_GT(drawn(dom, "timeline-0-engine"), 0);
  EXPECT_NE(dom.find(">#2 ladder c=4</option>"), std::string::npos);

  const fs::path alone = dir_ / "client-only";
  fs::create_directories(alone);
  for (const char* name : {"run.jsonl", "run-meta.json", "requests.jsonl"}) {
    fs::copy_file(kFixtures / "timeline" / name, alone / name);
  }
  const std::string client = chromium(write_report({alone / "run.jsonl"}), "--dump-dom");
  EXPECT_NE(client.find("data-report-errors=\"\""), std::string::npos);
  EXPECT_GT(drawn(client, "timeline-0-latency"), 0);
  EXPECT_EQ(drawn(client, "timeline-0-engine"), -1);
  EXPECT_NE(client.find("the engine's metrics were not read in this run"), std::string::npos);
}

}  // namespace
