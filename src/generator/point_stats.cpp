/*
 * Condenses one point's request samples into figures, through three functions that each make their
 * own pass over the samples and keep nothing between calls. reduce_point tallies outcomes and
 * gathers the completed samples' latencies in one LatencyLists; the figure table then decides
 * which latency keys are written and from which list. reduce_schedule adds each request's send lag
 * to its latencies, so that they count from the planned instant. burst_share compares the number
 * of reads with the number of content events.
 */
#include "generator/point_stats.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "figures/figures.h"
#include "suite/v2/slo.h"

namespace tavrin::generator {
using namespace stream;

namespace {

using jsonval::Json;

// The completed samples' latency lists, each in sample order.
struct LatencyLists {
  std::vector<double> ttft, tpot, e2el, itl;
  std::vector<double> ttfa, reasoning_tokens;  // reasoning or tool-call replies only
  bool typed = false;                          // some completed reply had them
};

// Expects a completed sample. A latency that is absent adds no entry, so the lists may differ in
// length and an index does not identify a request across them.
void add_latencies(const RequestSample& s, LatencyLists& lists) {
  if (s.ttft_ms) lists.ttft.push_back(*s.ttft_ms);
  if (s.tpot_ms) lists.tpot.push_back(*s.tpot_ms);
  if (s.e2el_ms) lists.e2el.push_back(*s.e2el_ms);
  // Gaps are pooled over all replies, so a reply with 200 gaps weighs twenty times as much as one
  // with 10.
  lists.itl.insert(lists.itl.end(), s.itl_ms.begin(), s.itl_ms.end());
  lists.typed = lists.typed || typed_output(s);
  if (s.ttfa_ms) lists.ttfa.push_back(*s.ttfa_ms);
  // Added even when zero, which makes the mean one per completed request. Whether the list is used
  // is known only after the last sample, when typed is settled.
  lists.reasoning_tokens.push_back(static_cast<double>(s.reasoning_tokens));
}

// Judged on ttft and tpot alone; a long total time does not make a sample bad.
bool is_good(const RequestSample& s) {
  return suite::v2::slo_latency(s.ttft_ms, s.tpot_ms) == true;
}

void increment(Json& counts, const std::string& key) {
  // Indexing creates a missing key with a null value, which is why null stands for a first
  // occurrence and becomes 1.
  Json& slot = counts[key];
  slot = slot.is_null() ? std::uint64_t{1} : slot.get<std::uint64_t>() + 1;
}

// The list of a quantity the latency figures are taken over; none for the other quantities, and
// for the answer's when no completed reply was typed (its figures are then left out).
const std::vector<double>* values_of(const LatencyLists& lists, figures::Quantity q) {
  using enum figures::Quantity;
  // The pointer refers into `lists` and is valid only as long as it. A null pointer drops the
  // figure's key, whereas an empty list still has its key written.
  switch (q) {
    case Ttft:
      return &lists.ttft;
    case Itl:
      return &lists.itl;
    case Tpot:
      return &lists.tpot;
    case E2e:
      return &lists.e2el;
    case Ttfa:
      return lists.typed ? &lists.ttfa : nullptr;
    default:
      return nullptr;
  }
}

std::optional<double> statistic(const std::vector<double>& values, figures::Statistic s) {
  if (s == figures::Statistic::Mean) return jsonval::mean(values);
  const auto p = figures::percentile_of(s);
  return p ? jsonval::percentile(values, *p) : std::nullopt;
}

// Every latency figure of the table that is a flat key of the point statistics.
void put_latencies(Json& out, const LatencyLists& lists) {
  for (const figures::FigureInfo& f : figures::table()) {
    const std::vector<double>* values = values_of(lists, f.quantity);
    // Figures without a summary key, or with a member name, are not flat keys and are passed over.
    if (values == nullptr || f.summary.empty() || !f.member.empty()) continue;
    out[std::string(f.summary)] = jsonval::opt_num(statistic(*values, f.statistic));
  }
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
    // Tested apart from completion, so a sample that completed and also carries a failure reason
    // is counted on both sides.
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
  put_latencies(out, lists);
  if (lists.typed) {
    // A reasoning model's or an agent's reply: the answer apart from the thinking.
    out["mean_reasoning_tokens"] =
        jsonval::opt_num(jsonval::round_opt(jsonval::mean(lists.reasoning_tokens), 2));
  }
  out["num_prompts"] = num_prompts;
  out["short_stops"] = short_stops;
  out["total_output_tokens"] = total_tokens;
  // Uses the exact duration, not the rounded one in the output: 1000 tokens in 4.004 s give about
  // 249.75 per second, although "duration_s" shows 4.0.
  const double token_rate = static_cast<double>(total_tokens) / duration_s;
  out["output_throughput"] = jsonval::opt_num(token_rate);
  out["total_token_throughput"] = jsonval::opt_num(token_rate);
  out["request_throughput"] = jsonval::opt_num(static_cast<double>(completed) / duration_s);
  out["request_goodput"] = jsonval::opt_num(static_cast<double>(good) / duration_s);
  return out;
}

namespace {

Json spread(const std::vector<double>& values, bool with_max) {
  Json out{{"p50", jsonval::opt_num(jsonval::percentile(values, 50.0))},
           {"p99", jsonval::opt_num(jsonval::percentile(values, 99.0))}};
  if (with_max) out["max"] = jsonval::opt_num(jsonval::percentile(values, 100.0));
  return out;
}

}  // namespace

Json reduce_schedule(std::span<const RequestSample> samples, double offered_rps,
                     std::optional<double> scheduled_rps) {
  std::vector<double> lag, wait, ttft, e2e;
  std::optional<double> first_send, last_send;
  std::uint64_t waited = 0;
  for (const RequestSample& s : samples) {
    // A sample lacking either value has no place on the schedule and is left out of every figure
    // here, the waited count included.
    if (!s.send_lag_ms || !s.scheduled_ms) continue;
    const double lag_ms = *s.send_lag_ms;
    lag.push_back(lag_ms);
    // Scheduled at 2000 ms with a lag of 3 ms means sent at 2003 ms. Tracking the minimum and
    // maximum makes the sample order irrelevant.
    const double sent = *s.scheduled_ms + lag_ms;
    first_send = first_send ? std::min(*first_send, sent) : sent;
    last_send = last_send ? std::max(*last_send, sent) : sent;
    // A missing wait counts as zero, so the wait percentiles cover the same requests as the lag
    // percentiles.
    const double w = s.queue_wait_ms.value_or(0.0);
    wait.push_back(w);
    if (w > 0) ++waited;
    // Failed requests were still sent, so they count for lag, wait and achieved rate, but not for
    // latencies.
    if (!s.completed) continue;
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms + lag_ms);
    if (s.e2el_ms) e2e.push_back(*s.e2el_ms + lag_ms);
  }
  std::optional<double> achieved;
  // Eleven sends from 0 to 2000 ms span ten intervals, hence 10 / 2.0 = 5 per second. The size
  // test guarantees that both instants are set before they are read, and the strict comparison
  // avoids dividing by zero when all sends coincide.
  if (lag.size() >= 2 && *last_send > *first_send) {
    achieved = static_cast<double>(lag.size() - 1) / ((*last_send - *first_send) / 1000.0);
  }
  const auto lag_p99 = jsonval::percentile(lag, 99.0);
  return Json{{"achieved_rps", jsonval::opt_num(achieved)},
              {"client_behind", waited == 0 && lag_p99 && *lag_p99 > CLIENT_BEHIND_LAG_MS},
              {"e2e_from_schedule_ms", spread(e2e, false)},
              {"offered_rps", jsonval::opt_num(offered_rps)},
              {"queue_wait_ms", spread(wait, true)},
              {"scheduled_rps", jsonval::opt_num(scheduled_rps)},
              {"send_lag_ms", spread(lag, true)},
              {"ttft_from_schedule_ms", spread(ttft, false)},
              {"waited", waited}};
}

std::optional<double> burst_share(std::span<const RequestSample> samples) {
  std::uint64_t gaps = 0, within_read = 0;
  for (const RequestSample& s : samples) {
    if (!s.completed || s.itl_ms.empty()) continue;
    const std::uint64_t events = s.itl_ms.size() + 1;
    // Ten events in 4 reads leave 10 - 4 = 6 of the 9 gaps inside a read. The clamp keeps the
    // unsigned subtraction below from wrapping when more reads than events were counted, and
    // treats zero reads as one.
    const std::uint64_t reads = std::clamp<std::uint64_t>(s.content_reads, 1, events);
    gaps += events - 1;
    within_read += events - reads;
  }
  if (gaps == 0) return std::nullopt;
  return static_cast<double>(within_read) / static_cast<double>(gaps);
}

}  // namespace tavrin::generator
