#include "generator/point_stats.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::generator {

namespace {

using jsonval::Json;

// The completed samples' latency lists, each in sample order.
struct LatencyLists {
  std::vector<double> ttft, tpot, e2el, itl;
};

void add_latencies(const RequestSample& s, LatencyLists& lists) {
  if (s.ttft_ms) lists.ttft.push_back(*s.ttft_ms);
  if (s.tpot_ms) lists.tpot.push_back(*s.tpot_ms);
  if (s.e2el_ms) lists.e2el.push_back(*s.e2el_ms);
  lists.itl.insert(lists.itl.end(), s.itl_ms.begin(), s.itl_ms.end());
}

bool is_good(const RequestSample& s) {
  // Written so that a NaN latency compares false and is never good.
  return s.ttft_ms && *s.ttft_ms <= GOOD_TTFT_MS && s.tpot_ms && *s.tpot_ms <= GOOD_TPOT_MS;
}

void increment(Json& counts, const std::string& key) {
  Json& slot = counts[key];
  slot = slot.is_null() ? std::uint64_t{1} : slot.get<std::uint64_t>() + 1;
}

void put_summary(Json& out, std::string_view name, const std::vector<double>& values) {
  const std::string suffix = std::string(name) + "_ms";
  out["mean_" + suffix] = jsonval::opt_num(jsonval::mean(values));
  out["median_" + suffix] = jsonval::opt_num(jsonval::percentile(values, 50.0));
  out["p99_" + suffix] = jsonval::opt_num(jsonval::percentile(values, 99.0));
}

}  // namespace

Json reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts,
                  double duration_s) {
  LatencyLists lists;
  std::uint64_t completed = 0, good = 0, short_stops = 0, total_tokens = 0;
  Json failure_counts = Json::object();
  Json status_counts = Json::object();

  for (const RequestSample& s : samples) {
    if (s.completed) {
      ++completed;
      total_tokens += s.output_tokens;
      if (s.short_stop) ++short_stops;
      if (is_good(s)) ++good;
      add_latencies(s, lists);
    }
    if (!s.failure_reason) continue;
    increment(failure_counts, std::string(failure_reason_name(*s.failure_reason)));
    if (*s.failure_reason == RequestFailureReason::HttpError && s.http_status) {
      increment(status_counts, std::to_string(*s.http_status));
    }
  }

  Json out = Json::object();
  out["completed"] = completed;
  out["duration_s"] = jsonval::round_to(duration_s, 2);
  out["failure_counts"] = std::move(failure_counts);
  out["good"] = good;
  out["http_status_counts"] = std::move(status_counts);
  put_summary(out, "ttft", lists.ttft);
  put_summary(out, "itl", lists.itl);
  put_summary(out, "tpot", lists.tpot);
  put_summary(out, "e2el", lists.e2el);
  out["num_prompts"] = num_prompts;
  out["short_stops"] = short_stops;
  out["total_output_tokens"] = total_tokens;
  const double token_rate = static_cast<double>(total_tokens) / duration_s;
  out["output_throughput"] = jsonval::opt_num(token_rate);
  out["total_token_throughput"] = jsonval::opt_num(token_rate);
  out["request_throughput"] = jsonval::opt_num(static_cast<double>(completed) / duration_s);
  out["request_goodput"] = jsonval::opt_num(static_cast<double>(good) / duration_s);
  return out;
}

std::optional<double> burst_share(std::span<const RequestSample> samples) {
  std::uint64_t gaps = 0, within_read = 0;
  for (const RequestSample& s : samples) {
    if (!s.completed || s.itl_ms.empty()) continue;
    const std::uint64_t events = s.itl_ms.size() + 1;
    const std::uint64_t reads = std::clamp<std::uint64_t>(s.content_reads, 1, events);
    gaps += events - 1;
    within_read += events - reads;
  }
  if (gaps == 0) return std::nullopt;
  return static_cast<double>(within_read) / static_cast<double>(gaps);
}

}  // namespace tavrin::generator
