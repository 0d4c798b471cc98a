// Figures of the simulated engine: its event rate with delays 0, the idle streams it holds,
// and the knee its default load model shows on a balanced ladder. Prints, never judges.
//
//   bench_sim_engine [events|idle|ladder|all] [--streams N] [--seconds S] [--idle N]
//                    [--ladder-scale K] [--max-concurrency N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "jsonval/jsonval.h"
#include "stream_driver.h"
#include "support/sim_engine.h"

namespace tavrin::bench {
namespace {

using nlohmann::json;
using testing::SimEngine;

// Filled by parse and only read by the benchmarks, so the defaults below hold for whatever the
// command line leaves out.
struct Options {
  std::string mode = "all";
  std::size_t streams = 64;      // concurrent streams for the event rate
  double seconds = 5;            // measuring time for the event rate
  std::size_t idle = 10000;      // idle streams to hold
  double ladder_scale = 1;       // the engine's time scale for the ladder
  std::size_t max_concurrency = 64;
};

// Setting min_tokens equal to max_tokens and ignoring the end token pins the output length, so
// runs can be compared by token counts.
std::string completion_body(std::uint32_t tokens, std::size_t prompt_chars) {
  return json{{"model", "sim-model"},  {"prompt", std::string(prompt_chars, 'a')},
              {"max_tokens", tokens},  {"min_tokens", tokens},
              {"ignore_eos", true},    {"temperature", 0},
              {"stream", true},        {"stream_options", {{"include_usage", true}}}}
      .dump();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Scans the status file word by word until the VmRSS: key, whose next word is the size in KiB.
// Gives -1 when the file can't be opened, as after the process has gone, or has no such key.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return -1;
}

// Closed loop of long streams against an engine without delays.
void bench_events(const Options& o) {
  // A cache large enough that every stream runs in the batch at once.
  SimEngine engine({"--no-delay", "--kv-blocks", "1000000"});
  const std::string url = engine.base_url() + "/v1/completions";
  const std::string body = completion_body(8000, 100);
  StreamDriver driver;
  std::uint64_t client_events = 0;
  for (std::size_t i = 0; i < o.streams; ++i) driver.start(i, url, body);
  // Let every stream start before measuring.
  auto warm = Clock::now();
  // Restarting the slot that just finished keeps the number of open streams at o.streams.
  // Transfers still open when this run stops stay in the driver, and the measured run below
  // carries them on.
  driver.run([&](Transfer& t, CURLcode) { driver.start(t.slot, url, body); },
             [&] { return seconds_since(warm) > 0.5; });
  // Comes after the warm-up and right before the clock starts, because the rates below divide the
  // engine's counts by the time from here.
  engine.reset();
  auto start = Clock::now();
  driver.run(
      [&](Transfer& t, CURLcode) {
        // Only finished streams add to this count: one cut off at the end adds nothing, and one
        // begun in the warm-up adds its events from then too. It therefore need not match the
        // engine's token count.
        client_events += t.content_events;
        driver.start(t.slot, url, body);
      },
      [&] { return seconds_since(start) >= o.seconds; });
  double elapsed = seconds_since(start);
  json s = engine.stats();
  std::printf("events: %zu streams, %.1f s, delays 0\n", o.streams, elapsed);
  std::printf("  engine token events/s   %12.0f\n", s["tokens"].get<double>() / elapsed);
  std::printf("  engine events/s (all)   %12.0f\n", s["events"].get<double>() / elapsed);
  // CPU time over wall time, so 1.00 means one processor kept fully busy.
  std::printf("  engine CPU s per s      %12.2f\n", s["cpu_seconds"].get<double>() / elapsed);
  std::printf("  token events per engine CPU s %6.0f\n", s["tokens"].get<double>() / s["cpu_seconds"].get<double>());
  std::printf("  client finished streams %12llu events\n", static_cast<unsigned long long>(client_events));
}

// Streams that stall after their first token, held open together.
void bench_idle(const Options& o) {
  SimEngine engine({"--no-delay"});
  json faults = json::array();
  for (std::size_t i = 0; i < o.idle; ++i) faults.push_back({{"stall_after_tokens", 1}});
  // One fault entry per stream to open, handed over before the first request goes out.
  engine.push_faults(faults);
  const std::string url = engine.base_url() + "/v1/completions";
  const std::string body = completion_body(16, 100);
  // Declared after the engine and so destroyed before it: the held streams are dropped while the
  // engine object still exists.
  StreamDriver driver;
  auto start = Clock::now();
  std::size_t started = 0;
  std::size_t failed = 0;
  // The latest snapshot, shared by both lambdas below: ready refreshes it and top_up takes the
  // held count from it.
  json s = engine.stats();
  // Opens in waves of at most 2000 connecting at once, so the listen backlog never overflows.
  auto top_up = [&] {
    // With 10000 wanted and none held, the first call starts 2000. Once a snapshot shows 1500
    // held, the limit becomes 3500 and 1500 more start. Failures raise the limit too, or ended
    // streams would use up the wave for good.
    std::size_t held = s["active_streams"].get<std::size_t>();
    while (started < o.idle && started < held + failed + 2000) driver.start(started++, url, body);
  };
  top_up();
  Clock::time_point last_check{};
  auto ready = [&] {
    top_up();
    // Asks the engine for figures at most four times a second, since the driver calls this on each
    // pass of its loop.
    if (seconds_since(last_check) < 0.25) return false;
    last_check = Clock::now();
    s = engine.stats();
    // A stream that ended is not replaced, so the target may stay out of reach; the 60 s limit
    // then ends the wait.
    return s["active_streams"].get<std::size_t>() >= o.idle || seconds_since(start) > 60;
  };
  // A finish counts as failed whatever its code, because a stalled stream should not end at all.
  driver.run([&](Transfer&, CURLcode) { ++failed; }, ready);
  double elapsed = seconds_since(start);
  std::printf("idle: %zu streams requested\n", o.idle);
  std::printf("  held by the engine      %12zu (in %.1f s)\n", s["active_streams"].get<std::size_t>(), elapsed);
  std::printf("  ended early             %12zu\n", failed);
  // Read while the driver still holds its streams, so the figure includes what the engine keeps
  // for them.
  std::printf("  engine RSS              %12ld KiB\n", rss_kib(engine.pid()));
  std::printf("  engine CPU s            %12.2f\n", s["cpu_seconds"].get<double>());
}

// Figures as measured, in the engine's scaled time; bench_ladder converts them when it prints.
struct PointResult {
  double tokens_per_s = 0;
  double p99_tpot_ms = 0;
  double p99_ttft_ms = 0;
};

PointResult ladder_point(SimEngine& engine, std::size_t concurrency) {
  const std::string url = engine.base_url() + "/v1/completions";
  const std::string body = completion_body(256, 1000);
  // At least two rounds of requests: concurrency 1 gives 8 in all, and 64 gives 128.
  const std::size_t total = std::max<std::size_t>(2 * concurrency, 8);
  StreamDriver driver;
  std::size_t started = 0;
  std::vector<double> tpot, ttft;
  std::uint64_t tokens = 0;
  auto start = Clock::now();
  // `started` is both the count and the next slot, so each request has a slot of its own. The
  // total is at least twice the concurrency, so this loop can't overshoot it.
  for (; started < concurrency; ++started) driver.start(started, url, body);
  driver.run(
      [&](Transfer& t, CURLcode code) {
        // Time per token needs a gap between two events. Failed or shorter streams are left out of
        // the tokens and both percentiles, though their time still counts in the rate.
        if (code == CURLE_OK && t.content_events >= 2) {
          tokens += t.content_events;
          ttft.push_back(std::chrono::duration<double, std::milli>(t.first_content - t.sent).count());
          // The gaps are one fewer than the events: 256 events spread over 2550 ms give 2550 / 255
          // = 10 ms.
          tpot.push_back(std::chrono::duration<double, std::milli>(t.last_content - t.first_content).count() /
                         static_cast<double>(t.content_events - 1));
        }
        if (started < total) driver.start(started++, url, body);
      },
      [] { return false; });
  PointResult r;
  // The span includes the end of the run, when no requests are left to start and fewer streams
  // than `concurrency` are open.
  r.tokens_per_s = static_cast<double>(tokens) / seconds_since(start);
  r.p99_tpot_ms = jsonval::percentile(tpot, 99).value_or(0);
  r.p99_ttft_ms = jsonval::percentile(ttft, 99).value_or(0);
  return r;
}

// The balanced ladder: ~1000-character prompts, 256 output tokens, concurrency 1, 2, 4, ...
void bench_ladder(const Options& o) {
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", o.ladder_scale);
  // One engine serves the whole ladder. The points don't overlap, because ladder_point returns
  // only when its last transfer has finished.
  SimEngine engine({"--time-scale", scale});
  std::printf("ladder: default load model, time scale %s (figures in unscaled ms and tokens/s)\n", scale);
  std::printf("  %11s %14s %14s %14s\n", "concurrency", "tokens/s", "p99 tpot ms", "p99 ttft ms");
  // At scale 0.1 a measured 1 ms prints as 10 ms, and 5000 tokens/s as 500. A scale of 0 can't be
  // undone by division, so those figures print as measured.
  double k = o.ladder_scale > 0 ? o.ladder_scale : 1;
  // Doubling stops at the last power of two within the limit: 100 ends the ladder at 64.
  for (std::size_t c = 1; c <= o.max_concurrency; c *= 2) {
    PointResult r = ladder_point(engine, c);
    std::printf("  %11zu %14.0f %14.1f %14.1f\n", c, r.tokens_per_s * k, r.p99_tpot_ms / k, r.p99_ttft_ms / k);
    std::fflush(stdout);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after the current option and moves `i` past it, so the loop does not read it
    // as an argument of its own.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--streams") o.streams = std::stoul(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--idle") o.idle = std::stoul(next());
    else if (a == "--ladder-scale") o.ladder_scale = std::stod(next());
    else if (a == "--max-concurrency") o.max_concurrency = std::stoul(next());
    else if (a == "events" || a == "idle" || a == "ladder" || a == "all") o.mode = a;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) {
  using namespace tavrin::bench;
  Options o = parse(argc, argv);
  // Done before any benchmark runs, as holding thousands of streams takes thousands of
  // descriptors.
  std::printf("descriptor limit: %llu\n", static_cast<unsigned long long>(raise_descriptor_limit()));
  if (o.mode == "events" || o.mode == "all") bench_events(o);
  if (o.mode == "idle" || o.mode == "all") bench_idle(o);
  if (o.mode == "ladder" || o.mode == "all") bench_ladder(o);
  return 0;
}
