/*
 * Converts the in-memory results of a run into its JSON documents. Small helpers each turn one
 * ladder, probe or pruning structure into an object, and build_metrics_blob joins them into the
 * full record, while columns_json produces the flat row directly from the summary. The code keeps
 * two kinds of absence apart: some keys are written as null, others are left out entirely, so
 * changing one into the other alters what a reader sees.
 */
#include "reduce/reduce.h"

#include <type_traits>

namespace tavrin::reduce {

using jsonval::int_or_null;
using jsonval::opt_num;
using jsonval::round_opt;
namespace v2 = suite::v2;

namespace {

constexpr std::string_view kGenerator = "native-closed-loop";
constexpr std::string_view kOpenLoopGenerator = "native-open-loop";

Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json objective_json(const std::optional<v2::Objective>& objective) {
  return objective ? Json(v2::objective_name(*objective)) : Json(nullptr);
}

// The output key "kv_capacity" carries seats_at_max_model_len, while the token count goes under
// "kv_tokens". The three values under "inputs" are recorded beside the results.
Json capacity_json(const ladder::KvCapacity& c) {
  return Json{
      {"basis", text_or_null(c.basis)},
      {"inputs",
       {{"block_size", opt_num(c.block_size)},
        {"max_model_len", opt_num(c.max_model_len)},
        {"num_gpu_blocks", opt_num(c.num_gpu_blocks)}}},
      {"kv_capacity", opt_num(c.seats_at_max_model_len)},
      {"kv_tokens", opt_num(c.kv_tokens)},
      {"seats_at_profile", opt_num(c.seats_at_profile)},
  };
}

// Unlike ladder_point_json, this writes "bisection" whether true or false.
Json failed_point_json(const ladder::FailedPoint& f) {
  return Json{{"bisection", f.bisection},
              {"concurrency", f.concurrency},
              {"failure_counts", f.failure_counts},
              {"http_status_counts", f.http_status_counts},
              {"num_prompts", f.num_prompts}};
}


// Both branches write the same five keys, so a reader need not know which kind of outcome it has.
// The branch is chosen at compile time for each alternative, and the second needs nothing from its
// type but failure_reason.
Json probe_json(const stream::ProbeOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> Json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, stream::ProbeMeasured>) {
          return Json{{"failure_reason", stream::failure_reason_json(o.failure_reason)},
                      {"itl_ms", opt_num(round_opt(o.itl_ms, 2))},
                      {"output_tokens", o.output_tokens},
                      {"timed_out", o.timed_out},
                      {"ttft_ms", opt_num(round_opt(o.ttft_ms, 2))}};
        } else {
          return Json{{"failure_reason", stream::failure_reason_json(o.failure_reason)},
                      {"itl_ms", nullptr},
                      {"output_tokens", nullptr},
                      {"timed_out", nullptr},
                      {"ttft_ms", nullptr}};
        }
      },
      outcome);
}

Json pruned_json(const ladder::PruningOutcome& p) {
  return Json{{"bar_metric", p.bar_metric},
              {"bar_value", opt_num(p.bar_value)},
              {"bound", opt_num(p.bound)},
              {"incumbent_benchmark_id", int_or_null(p.incumbent_benchmark_id)},
              {"rung", p.rung}};
}

// Records the repeats in two forms: "attempts" has one entry per repeat point, with its counts
// taken from the point's stats, and "values" holds the numbers of the primary metric. The two
// lists come from separate fields, and nothing here requires them to have equal length.
Json repeats_json(const ladder::V4Measures& m) {
  Json attempts = Json::array();
  for (const auto& p : m.repeat_points) {
    attempts.push_back(
        Json{{"completed", ladder::stat_or_null(p.stats, "completed")},
             {"concurrency", p.concurrency},
             {"failure_counts", ladder::stat_or_null(p.stats, "failure_counts")},
             {"http_status_counts", ladder::stat_or_null(p.stats, "http_status_counts")},
             {"num_prompts", p.num_prompts}});
  }
  // Stays null when no values were recorded; a recorded but empty list becomes [] instead.
  Json values = nullptr;
  if (m.repeat_values) {
    values = Json::array();
    for (double v : *m.repeat_values) values.push_back(opt_num(v));
  }
  return Json{{"attempts", std::move(attempts)},
              {"metric", m.objective ? Json(v2::primary_field(*m.objective)) : Json(nullptr)},
              {"objective", objective_json(m.objective)},
              {"values", std::move(values)}};
}

Json slo_json() {
  return Json{{"good_fraction", v2::kSloGoodFraction},
              {"itl_ms", v2::kSloItlMs},
              {"ttft_ms", v2::kSloTtftMs},
              {"version", v2::kSloVersion}};
}

// Keeps the input order, and gives [] rather than null for an empty vector.
template <class T, class F>
Json array_of(const std::vector<T>& items, F&& to_json) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

Json columns_json(const ladder::LadderSummary& s,
                  const std::optional<ladder::PruningOutcome>& pruning) {
  Json out = Json::object();
  out["avg_power_w"] = opt_num(s.avg_power_w);
  out["c_slo_max"] = int_or_null(s.c_slo_max);
  out["completion_integrity"] = opt_num(s.completion_integrity);
  out["cv_primary"] = opt_num(s.cv_primary);
  out["e2e_p50_ms"] = opt_num(s.e2e_p50_ms);
  out["e2e_p99_ms"] = opt_num(s.e2e_p99_ms);
  out["error_rate_max"] = opt_num(s.error_rate_max);
  out["goodput_concurrency"] = int_or_null(s.goodput_concurrency);
  out["goodput_rps"] = opt_num(s.goodput_rps);
  out["itl_p50_ms"] = opt_num(s.itl_p50_ms);
  out["itl_p99_ms"] = opt_num(s.itl_p99_ms);
  out["kv_capacity"] = opt_num(s.kv_capacity);
  out["max_power_w"] = opt_num(s.max_power_w);
  // The version is a plain string, so an empty one stands for absent and becomes null.
  out["slo_version"] = s.slo_version.empty() ? Json(nullptr) : Json(s.slo_version);
  out["tokens_per_sec_multi"] = opt_num(s.tokens_per_sec_multi);
  out["tokens_per_sec_single"] = opt_num(s.tokens_per_sec_single);
  out["ttft_ms"] = opt_num(s.ttft_ms);
  out["ttft_p50_ms"] = opt_num(s.ttft_p50_ms);
  out["ttft_p99_ms"] = opt_num(s.ttft_p99_ms);
  out["vram_peak_gb"] = opt_num(s.vram_peak_gb);
  // A default-constructed Json is null, so these four keys exist even in a run that was not
  // pruned.
  out["incumbent_benchmark_id"] = pruning ? int_or_null(pruning->incumbent_benchmark_id) : Json();
  out["pruned_bar_metric"] = pruning ? Json(pruning->bar_metric) : Json();
  out["pruned_bar_value"] = pruning ? opt_num(pruning->bar_value) : Json();
  out["pruned_rung"] = pruning ? Json(pruning->rung) : Json();
  // The key's presence depends on the objective, not on the value: a rate run with no passing rate
  // still writes it, as null.
  if (s.rate_objective) out["rate_slo_max"] = opt_num(s.rate_slo_max);
  return out;
}

Json solidity_json(const ladder::Solidity& s) {
  Json rates = Json::array();
  for (const auto& e : s.error_rate_by_concurrency) {
    rates.push_back(Json{{"concurrency", e.concurrency}, {"error_rate", opt_num(e.error_rate)}});
  }
  // Rounded here to 4 decimals, so 0.987654 is written as 0.9877; columns_json writes the
  // summary's own value without rounding.
  return Json{{"completion_integrity", opt_num(round_opt(s.completion_integrity, 4))},
              {"error_rate_by_concurrency", std::move(rates)}};
}

Json power_json(const ladder::LadderPoint& point) {
  return Json{{"avg_w", opt_num(point.avg_power_w)}, {"max_w", opt_num(point.peak_power_w)}};
}

Json ladder_point_json(const ladder::LadderPoint& p) {
  Json out{{"concurrency", p.concurrency},
           {"num_prompts", p.num_prompts},
           {"power", power_json(p)},
           {"result", p.stats}};
  // Written only when true, so a missing key means an ordinary ladder point.
  if (p.bisection) out["bisection"] = true;
  return out;
}

Json build_metrics_blob(const MetricsInputs& in) {
  const ladder::V4Measures& m = in.measures;
  // Solidity covers closed-loop and rate points together, so they are joined in a copy. With 6
  // ladder points and 4 rate points it is computed over 10, while "ladder" below still lists 6.
  // Failed points are passed separately.
  std::vector<ladder::LadderPoint> measured = in.points;
  measured.insert(measured.end(), m.rate_points.begin(), m.rate_points.end());
  const ladder::Solidity solidity = ladder::compute_solidity(measured, m.failed_points);
  // An empty objective compares unequal to Rate, so a run without one is treated as closed-loop.
  const bool open_loop = m.objective == v2::Objective::Rate;
  Json out = Json::object();
  if (m.kv_capacity) out["capacity"] = capacity_json(*m.kv_capacity);
  if (in.disqualified_reason) out["disqualified_reason"] = *in.disqualified_reason;
  if (in.env_summary) out["env_quality"] = *in.env_summary;
  if (!in.env_warnings.empty()) out["env_warnings"] = in.env_warnings;
  // Written even when empty, unlike the optional sections around it: [] says that no point failed.
  out["failed_points"] = array_of(m.failed_points, failed_point_json);
  out["generator"] = open_loop ? kOpenLoopGenerator : kGenerator;
  out["ladder"] = array_of(in.points, ladder_point_json);
  out["max_parallel_requests"] = in.max_parallel;
  out["objective"] = objective_json(m.objective);
  out["probe"] = in.probe ? probe_json(*in.probe) : Json(nullptr);
  out["profile"] = v2::profile_name(in.profile);
  if (in.pruning) out["pruned"] = pruned_json(*in.pruning);
  if (open_loop) {
    // Falls back to an empty object so that "points" can be added even without arrival settings.
    // The settings must be assigned first, since this assignment replaces the whole "rate" value.
    out["rate"] = in.arrival.value_or(Json::object());
    out["rate"]["points"] = array_of(m.rate_points, ladder_point_json);
  }
  // Either part is enough: repeat points without values still appear, with "values" as null.
  if (m.repeat_values || !m.repeat_points.empty()) out["repeats"] = repeats_json(m);
  out["slo"] = slo_json();
  out["solidity"] = solidity_json(solidity);
  out["suite"] = v2::kSuite;
  out["truncated"] = text_or_null(in.stop_reason);
  out["version"] = v2::kMetricsBlobVersion;
  out["vram_peak_gb"] = opt_num(in.vram_peak_gb);
  // A given workload object is written unchanged, without the suite's seed being added; the seed
  // and length policy appear only in the fallback.
  out["workload"] =
      in.workload ? *in.workload
                  : Json{{"output_len_policy", in.sampled ? "sampled" : "fixed"},
                         {"seed", v2::kSuiteSeed}};
  return out;
}

}  // namespace tavrin::reduce
