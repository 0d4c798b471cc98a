// Prints how well the open-loop runner holds a schedule against the simulated engine, with short
// outputs (16 tokens in one event) so the engine is never the limit:
//   hold: Poisson arrivals at one rate for a while (default 2000 req/s for 30 s): the send lag
//         (sent minus scheduled) p50, p99 and max, the achieved rate against the offered and the
//         drawn schedule's, and the engine's own view: the rate of its recorded arrivals and the
//         spread of (arrival - scheduled instant) around its least-late request.
//   max:  rising rates (default 1000 to 32000 req/s, doubling, 5 s each): the send lag p99 at
//         each, and the highest rate held with send lag p99 <= 1 ms.
//
// Usage: bench_rate [hold|max] [rate=R] [seconds=S] [loops=N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrival/arrival.h"
#include "client/http_client.h"
#include "generator/point.h"
#include "generator/point_stats.h"
#include "generator/request.h"
#include "support/sim_engine.h"

namespace {

using namespace tavrin::generator;
using namespace tavrin::client;
using namespace tavrin::stream;
namespace arrival = tavrin::arrival;
using Json = nlohmann::json;

constexpr std::uint32_t kTokens = 16;
constexpr std::uint32_t kMaxInFlight = 1024;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * double(v.size() - 1);
  const std::size_t lo = std::size_t(rank);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - double(lo));
}

struct Outcome {
  Json view;                  // reduce_schedule
  double engine_rate = 0.0;   // from the engine's recorded arrivals
  double engine_lag_p99 = 0;  // (arrival - instant) p99, less its minimum, ms
  std::size_t completed = 0;
};

Outcome run_rate(HttpClient& client, tavrin::testing::SimEngine& engine, double rate,
                 double seconds, std::uint32_t seed) {
  const auto n = static_cast<std::size_t>(rate * seconds);
  const auto offsets = arrival::draw_schedule({arrival::Process::Poisson, rate, 1.0}, n, seed);
  std::vector<std::string> prompts;
  for (int i = 0; i < 1000; ++i) prompts.push_back("prompt " + std::to_string(i));
  const std::string base = engine.base_url();
  const auto requests = prepare_requests(
      static_cast<std::uint32_t>(n), prompts, {}, kTokens,
      [&](std::string_view prompt, std::uint32_t max_tokens) -> tavrin::Expected<CompletionRequest> {
        return completion_request(base, "m", prompt, max_tokens, false, {});
      });
  engine.reset();
  const PointRun run = run_prepared(client, requests, Schedule{offsets, kMaxInFlight});
  Outcome out;
  const auto seconds_of = arrival::offsets_seconds(offsets);
  out.view = reduce_schedule(run.samples, rate, arrival::instants_rate(seconds_of));
  for (const auto& s : run.samples) out.completed += s.completed ? 1 : 0;
  auto at = engine.stats()["arrivals_ms"].get<std::vector<double>>();
  std::sort(at.begin(), at.end());
  std::vector<double> at_s;
  for (double v : at) at_s.push_back(v / 1000.0);
  out.engine_rate = arrival::instants_rate(at_s).value_or(0.0);
  if (at.size() == n) {
    std::vector<double> late;
    for (std::size_t i = 0; i < n; ++i) late.push_back(at[i] - seconds_of[i] * 1000.0);
    const double least = *std::min_element(late.begin(), late.end());
    for (double& v : late) v -= least;
    out.engine_lag_p99 = percentile(late, 99.0);
  }
  return out;
}

double field(const Json& j, const char* a, const char* b = nullptr) {
  const Json& v = b ? j[a][b] : j[a];
  return v.is_number() ? v.get<double>() : -1.0;
}

void print(double rate, const Outcome& o) {
  const Json& v = o.view;
  std::printf(
      "offered %8.0f  scheduled %9.2f  achieved %9.2f (%+.3f%% of offered, %+.3f%% of schedule)  "
      "engine rate %9.2f\n  send lag ms p50 %.3f p99 %.3f max %.3f  waited %lld  engine-side "
      "lateness p99 %.3f ms  completed %zu\n",
      rate, field(v, "scheduled_rps"), field(v, "achieved_rps"),
      (field(v, "achieved_rps") / rate - 1) * 100,
      (field(v, "achieved_rps") / field(v, "scheduled_rps") - 1) * 100, o.engine_rate,
      field(v, "send_lag_ms", "p50"), field(v, "send_lag_ms", "p99"),
      field(v, "send_lag_ms", "max"), static_cast<long long>(field(v, "waited")),
      o.engine_lag_p99, o.completed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "hold";
  double rate = 2000.0;
  double seconds = 30.0;
  std::size_t loops = 0;
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "hold" || a == "max") mode = a;
    else if (a.rfind("rate=", 0) == 0) rate = std::atof(a.c_str() + 5);
    else if (a.rfind("seconds=", 0) == 0) seconds = std::atof(a.c_str() + 8), seconds_given = true;
    else if (a.rfind("loops=", 0) == 0) loops = std::strtoul(a.c_str() + 6, nullptr, 10);
  }
  raise_open_file_limit();
  tavrin::testing::SimEngine engine({"--no-delay", "--tokens-per-event", "16"});
  auto made = HttpClient::create(loops);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  HttpClient& client = **made;
  if (mode == "hold") {
    print(rate, run_rate(client, engine, rate, seconds, 20260711));
    return 0;
  }
  if (!seconds_given) seconds = 5.0;
  double best = 0.0;
  for (double r = 1000.0; r <= 32000.0; r *= 2) {
    const Outcome o = run_rate(client, engine, r, seconds, 20260711);
    print(r, o);
    if (field(o.view, "send_lag_ms", "p99") <= 1.0) best = r;
    else break;
  }
  std::printf("highest rate held with send lag p99 <= 1 ms: %.0f req/s (doubling steps)\n", best);
  return 0;
}
