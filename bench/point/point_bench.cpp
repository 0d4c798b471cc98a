// Prints, for closed-loop points against the simulated engine, the request and event rates, the
// harness's own CPU per content event (user + sys of this process only), the peak resident
// memory per in-flight stream and whether every request was accounted for, in two regimes:
//   (a) no delays: events coalesce in the socket, many per read;
//   (b) "token_delay_ms" 20: each event arrives in its own read.
// Then a fidelity run in regime (b) compares the harness's ITL median and p99 and mean TTFT with
// what the engine reports it emitted.
//
// With think=N the fidelity runs are chats whose first N tokens are reasoning, and the time to
// first answer is compared with when the engine wrote its first answer event too.
//
// With metrics=MS the engine's /metrics is read every MS ms during each point, by the run's own
// sampler on its thread, so its cost shows in the CPU per event and its effect in the fidelity.
//
// "sampler" alone prints the sampler's own CPU per read of the simulated engine's /metrics, with
// no stream running, and what that costs per event at 100 ms and the given event rates.
//
// Usage: bench_point [quick] [a|b|fidelity|sampler] [loops=N] [gap=MS] [c=N,N,...] [think=N]
//                    [metrics=MS]
//   "quick" runs smaller points; a or b runs one regime, "fidelity" only the fidelity runs;
//   loops=N sets the client's event loops (default: the client's own choice for this machine);
//   gap=MS the spacing of regime (b) and the fidelity runs (default 20); c=... the
//   concurrencies of regime (a) and of the fidelity runs (default 1,64,1024,4096 and
//   1,64,256,1000); pause=MS waits that long after the client's threads have started, so that
//   a counter can be attached to this process (its id is printed) before anything runs.
//   System calls of the client alone: perf stat -e raw_syscalls:sys_enter --per-thread -p PID
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_metrics/sampler.h"
#include "client/http_client.h"
#include "generator/point.h"
#include "generator/point_stats.h"
#include "generator/request.h"
#include "support/sim_engine.h"

namespace {

using namespace tavrin::generator;
using namespace tavrin::client;
using namespace tavrin::stream;
using Json = nlohmann::json;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stod(line.substr(n + 1));
  }
  return 0;
}

// Resets the peak resident size to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reasoning tokens of each fidelity reply (think=N); 0: plain completions.
std::uint32_t think_tokens = 0;
// The interval of the engine metrics sampler during the points (metrics=MS); 0: no sampler.
std::chrono::milliseconds metrics_interval{0};

// The sampler of the engine's metrics for one point, or none.
std::unique_ptr<tavrin::engine_metrics::Sampler> metrics_sampler(const std::string& base_url) {
  if (metrics_interval.count() == 0) return nullptr;
  tavrin::engine_metrics::SamplerOptions options;
  options.urls = {base_url + "/metrics"};
  options.interval = metrics_interval;
  options.run_start = std::chrono::steady_clock::now();
  return std::make_unique<tavrin::engine_metrics::Sampler>(std::move(options));
}

std::vector<PreparedRequest> prepare(const std::string& base_url, std::uint32_t n,
                                     std::uint32_t tokens) {
  std::vector<PreparedRequest> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const CompletionRequest r = completion_request(base_url, "m", "Prompt " + std::to_string(i),
                                                   tokens, think_tokens > 0, {});
    out.push_back({r.url, tavrin::jsonval::dump_compact(r.body), tokens, 0, nullptr});
  }
  return out;
}

struct Figures {
  Json stats;
  double events = 0;
};

Figures measure(HttpClient& client, tavrin::testing::SimEngine& engine, const char* regime,
                std::uint32_t concurrency, std::uint32_t requests, std::uint32_t tokens,
                const Json& fault) {
  const auto prepared = prepare(engine.base_url(), requests, tokens);
  engine.reset();
  if (!fault.empty()) engine.push_faults(Json(std::vector<Json>(requests, fault)));
  // Closing the idle connections of an earlier, wider point is not this point's work.
  client.settle_connections(std::max<std::uint32_t>(concurrency, 1));
  reset_peak_rss();
  const auto sampler = metrics_sampler(engine.base_url());
  const double rss_before = status_kib("VmRSS");
  const double cpu_before = cpu_seconds();
  if (sampler) sampler->point_begins({regime, concurrency, std::nullopt});
  const PointRun run = run_prepared(client, prepared, ClosedLoop{concurrency});
  if (sampler) sampler->point_ends();
  const double cpu = cpu_seconds() - cpu_before;
  const double peak = status_kib("VmHWM");

  Figures f;
  std::size_t with_reason = 0;
  // The samples are the point's result, kept whatever the concurrency: their bytes are not
  // charged to the streams in flight.
  double sample_kib = double(run.samples.capacity() * sizeof(RequestSample)) / 1024.0;
  for (const RequestSample& s : run.samples) {
    sample_kib += double(s.itl_ms.capacity() * sizeof(double)) / 1024.0;
    f.events += s.ttft_ms ? double(s.itl_ms.size() + 1) : 0.0;
    with_reason += s.failure_reason ? 1 : 0;
  }
  f.stats = reduce_point(run.samples, requests, run.duration_s);
  const std::uint32_t in_flight = std::min(concurrency, requests);
  std::printf(
      "%s c=%-5u %6u req %8.1f req/s %10.0f events/s  cpu %6.3f us/event  "
      "peak rss +%6.1f KiB/stream  samples %zu/%u (completed %d, failed %zu)\n",
      regime, concurrency, requests, double(run.samples.size()) / run.duration_s,
      f.events / run.duration_s, cpu * 1e6 / f.events,
      std::max(0.0, peak - rss_before - sample_kib) / in_flight,
      run.samples.size(), requests, f.stats["completed"].get<int>(), with_reason);
  if (with_reason) std::printf("  failures %s\n", f.stats["failure_counts"].dump().c_str());
  if (sampler) std::printf("  engine metrics reads %zu\n", sampler->point_figures().front().reads);
  return f;
}

void fidelity(HttpClient& client, tavrin::testing::SimEngine& engine, std::uint32_t streams,
              std::uint32_t requests, int gap_ms) {
  // Open the connections first: the comparison is about reading streams, not about connecting.
  run_prepared(client, prepare(engine.base_url(), streams, 1), ClosedLoop{streams});
  Json fault = {{"token_delay_ms", gap_ms}};
  if (think_tokens > 0) fault["reasoning_tokens"] = think_tokens;
  const Figures f = measure(client, engine, "(b) fidelity", streams, requests, 100, fault);
  const Json e = engine.stats();
  const auto row = [&](const char* name, double harness, double emitted) {
    std::printf("  %-11s harness %9.4f ms  engine %9.4f ms  diff %+8.4f ms\n", name, harness,
                emitted, harness - emitted);
  };
  row("median ITL", f.stats["median_itl_ms"].get<double>(), e["itl_ms"]["median"].get<double>());
  row("p99 ITL", f.stats["p99_itl_ms"].get<double>(), e["itl_ms"]["p99"].get<double>());
  row("mean TTFT", f.stats["mean_ttft_ms"].get<double>(), e["ttft_ms"]["mean"].get<double>());
  row("median TTFT", f.stats["median_ttft_ms"].get<double>(), e["ttft_ms"]["median"].get<double>());
  row("p99 TTFT", f.stats["p99_ttft_ms"].get<double>(), e["ttft_ms"]["p99"].get<double>());
  row("mean ITL", f.stats["mean_itl_ms"].get<double>(), e["itl_ms"]["mean"].get<double>());
  if (think_tokens > 0 && f.stats.contains("mean_ttfa_ms")) {
    row("mean TTFA", f.stats["mean_ttfa_ms"].get<double>(), e["ttfa_ms"]["mean"].get<double>());
    row("p99 TTFA", f.stats["p99_ttfa_ms"].get<double>(), e["ttfa_ms"]["p99"].get<double>());
  }
  std::printf("  engine cpu %.2f s, max active streams %d, connections opened %d\n",
              e["cpu_seconds"].get<double>(), e["max_active_streams"].get<int>(),
              e["connections"].get<int>());
}

// The CPU of this process per read of the engine's metrics, the client idle: reads every 10 ms
// for 3 s.
void sampler_cost() {
  tavrin::testing::SimEngine engine;
  metrics_interval = std::chrono::milliseconds(10);
  const auto sampler = metrics_sampler(engine.base_url());
  sampler->read_once("warm");  // connection and first allocations
  const double cpu_before = cpu_seconds();
  sampler->point_begins({"cost", 0, std::nullopt});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sampler->point_ends();
  const double cpu = cpu_seconds() - cpu_before;
  const double reads = double(sampler->point_figures().front().reads);
  const double per_read_us = cpu * 1e6 / reads;
  std::printf("sampler: %.0f reads, cpu %.1f us/read; at 100 ms: %.1f us of cpu a second\n",
              reads, per_read_us, per_read_us * 10);
  for (double events_per_s : {3000.0, 12000.0, 34000.0}) {
    std::printf("  at %6.0f events/s: +%.4f us/event\n", events_per_s,
                per_read_us * 10 / events_per_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, regime_a = true, regime_b = true, spaced_points = true;
  std::size_t loops = 0;
  int gap_ms = 20;
  int pause_ms = 0;
  std::vector<std::uint32_t> fidelity_points;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "loops=", 6) == 0) loops = std::strtoul(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "gap=", 4) == 0) gap_ms = std::atoi(argv[i] + 4);
    if (std::strncmp(argv[i], "pause=", 6) == 0) pause_ms = std::atoi(argv[i] + 6);
    if (std::strncmp(argv[i], "think=", 6) == 0) think_tokens = std::atoi(argv[i] + 6);
    if (std::strncmp(argv[i], "metrics=", 8) == 0) {
      metrics_interval = std::chrono::milliseconds(std::atoi(argv[i] + 8));
    }
    if (std::strncmp(argv[i], "c=", 2) == 0) {
      for (char* p = argv[i] + 2; *p;) {
        fidelity_points.push_back(static_cast<std::uint32_t>(std::strtoul(p, &p, 10)));
        if (*p == ',') ++p;
      }
    }
    quick |= std::strcmp(argv[i], "quick") == 0;
    if (std::strcmp(argv[i], "a") == 0) regime_b = false;
    if (std::strcmp(argv[i], "b") == 0) regime_a = false;
    if (std::strcmp(argv[i], "fidelity") == 0) regime_a = spaced_points = false;
    if (std::strcmp(argv[i], "sampler") == 0) {
      sampler_cost();
      return 0;
    }
  }
  std::printf("open-file limit %llu, event loops %zu\n",
              static_cast<unsigned long long>(raise_open_file_limit()),
              loops ? loops : HttpClient::default_loop_count());
  auto client = HttpClient::create(loops);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().display().c_str());
    return 1;
  }
  if (pause_ms > 0) {
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  if (regime_a) {
    tavrin::testing::SimEngine engine({"--no-delay", "--batch-capacity", "8192",
                                       "--kv-blocks", "10000000"});
    const std::uint32_t scale = quick ? 1 : 4;
    // Allocations made once per process (parser buffers, curl's caches) are not the streams'.
    run_prepared(**client, prepare(engine.base_url(), 64, 16), ClosedLoop{8});
    std::vector<std::uint32_t> points = fidelity_points;
    if (points.empty()) points = {1, 64, 1024, 4096};
    for (const std::uint32_t c : points) {
      const std::uint32_t requests = std::max<std::uint32_t>(c * 2, 256 * scale);
      measure(**client, engine, "(a) no delay", c, requests, 256, Json());
    }
  }
  if (regime_b) {
    // Fault delays apply at scale 1; the load model adds none.
    tavrin::testing::SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0",
                                       "--prefill-ms-per-1k", "0", "--batch-capacity", "8192",
                                       "--kv-blocks", "10000000"});
    const Json spaced = {{"token_delay_ms", gap_ms}};
    for (const std::uint32_t c : {1u, 64u, 1024u, 4096u}) {
      if (!spaced_points) break;
      const std::uint32_t requests = c == 1 ? 4 : c * (quick ? 1 : 2);
      measure(**client, engine, "(b) spaced", c, requests, c >= 1024 ? 50 : 100, spaced);
    }
    if (fidelity_points.empty()) fidelity_points = {1, 64, 256, 1000};
    for (const std::uint32_t c : fidelity_points) {
      fidelity(**client, engine, c, c >= 1000 ? (quick ? c : 3 * c) : c * 4, gap_ms);
    }
  }
  return 0;
}
