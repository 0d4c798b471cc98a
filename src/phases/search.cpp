/*
 * Runs what follows the main ladder: a bisection for the concurrency at which the SLO stops
 * holding, repeats of one chosen point, and a reading of the KV cache capacity. The phases share
 * the points and the measures, so points added by the bisection can be chosen for the repeats, and
 * an engine that stops answering ends the sequence. The file also holds the bounded GETs for the
 * capacity inputs and the check that the engine lists the requested model.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/secret.h"
#include "stream/stream.h"
#include "generator/wait_limits.h"
#include "phases/phases.h"
#include "suite/v2/suite.h"

namespace tavrin::phases {

using ladder::LadderPoint;
namespace v2 = suite::v2;

namespace {

// False when the engine stopped answering during it.
bool bisection(const RunContext& ctx, std::vector<LadderPoint>& points,
               ladder::V4Measures& measures, double request_seconds) {
  ctx.emitter.phase("bisection");
  // The step limit bounds the phase even if the search would still propose another concurrency.
  for (std::uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
    std::vector<ladder::SloPoint> slo;
    slo.reserve(points.size());
    // Rebuilt on each step, because the point measured in the previous step changes which
    // concurrency comes next.
    for (const auto& p : points) slo.push_back({p.concurrency, ladder::slo_holds_at(&p.stats)});
    const auto c = ladder::next_bisection_concurrency(slo);
    if (!c) return true;
    const std::uint32_t n = point_prompts(ctx, *c, request_seconds);
    LadderPoint point = measure_point(ctx, *c, n, true, "bisection");
    emit_point(ctx.emitter, "bisection", point);
    // A failed point is kept apart from points, so neither the search nor the later summary counts
    // it as measured. It ends the bisection either way; the return value only says whether the
    // next phases may still run.
    if (engine_failed(point)) {
      measures.failed_points.push_back(ladder::failed_point_from(point));
      return !point.engine_stopped;
    }
    points.push_back(std::move(point));
  }
  return true;
}

// False when the engine stopped answering during them.
bool repeats(const RunContext& ctx, const std::vector<LadderPoint>& points,
             ladder::V4Measures& measures, double request_seconds) {
  // Without an objective there is no metric to repeat, which is no failure: the capacity phase
  // still runs.
  if (!ctx.job.objective) return true;
  const v2::Objective objective = *ctx.job.objective;
  // The summary is needed here only for its goodput concurrency, so no memory peak is passed.
  const auto summary = ladder::summarize_ladder(points, measures, std::nullopt);
  const auto c_rep = ladder::repeat_concurrency(objective, points, summary.goodput_concurrency);
  if (!c_rep) return true;
  ctx.emitter.phase("repeats");
  std::vector<double> values;
  // The point already measured at this concurrency supplies the first value, and only the first
  // match is taken.
  for (const auto& p : points) {
    if (p.concurrency != *c_rep) continue;
    if (auto v = ladder::primary_metric_value(objective, &p.stats, p)) values.push_back(*v);
    break;
  }
  // Starts at 1 because the existing point counts as the first run: with a kBenchRepeats of 3, two
  // more would be measured.
  for (std::uint32_t i = 1; i < v2::kBenchRepeats; ++i) {
    const std::uint32_t n = point_prompts(ctx, *c_rep, request_seconds);
    LadderPoint point = measure_point(ctx, *c_rep, n, false, "repeat");
    emit_point(ctx.emitter, "repeat", point);
    if (point.engine_stopped) {
      // What it measured before the engine stopped is no repeat of the point.
      measures.repeat_points.push_back(std::move(point));
      return false;
    }
    // The value must be read before the point is moved into repeat_points below.
    if (auto v = ladder::primary_metric_value(objective, &point.stats, point)) values.push_back(*v);
    measures.repeat_points.push_back(std::move(point));
  }
  // A single value shows no variation, so repeat_values is set only from two on; the repeat points
  // themselves are kept regardless.
  if (values.size() >= 2) measures.repeat_values = std::move(values);
  return true;
}

// Missing inputs do not stop the phase: the capacity is computed from what there is, and one line
// names what the engine did not supply.
void capacity(const RunContext& ctx, ladder::V4Measures& measures) {
  ctx.emitter.phase("capacity");
  const auto inputs = read_capacity_inputs(ctx.client, ctx.job.base_url);
  measures.kv_capacity =
      ladder::compute_kv_capacity(inputs, true, ladder::tokens_per_request(ctx.job.profile));
  // An empty capacity says why, once: what the engine's answers lacked.
  std::string missing;
  if (!inputs.num_gpu_blocks || !inputs.block_size) {
    missing = "its /metrics carry no KV cache size (num_gpu_blocks and block_size of "
              "vllm:cache_config_info)";
  }
  if (!inputs.max_model_len) {
    // Joins the two reasons only when the first is present, so either can also stand alone.
    missing += std::string(missing.empty() ? "" : ", and ") +
               "its /v1/models gives no max_model_len";
  }
  if (!missing.empty()) {
    console::write_line("[bench] capacity: the KV cache capacity stays null: " + missing + "\n");
  }
}

// The body of GET base_url + path as text, or none (after a line on standard error) when the
// GET fails or exceeds `limits`.
std::optional<std::string> capacity_get(client::HttpClient& client, std::string_view base_url,
                                        std::string_view path, const client::GetLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  if (auto r = client::http_get(client, std::string(base_url) + std::string(path), limits)) {
    return jsonval::lossy_utf8(r->body);
  }
  // The elapsed time tells a timeout from other failures, since an empty result alone does not
  // give the cause.
  const bool late = std::chrono::steady_clock::now() - start >= limits.time_limit;
  const std::string why = late ? "no complete answer within " + seconds_text(limits.time_limit)
                               : "failed (no connection, a broken answer, or a body over " +
                                     std::to_string(limits.max_bytes >> 20) + " MiB)";
  console::write_line("[bench] capacity: GET " + std::string(path) + " " + why +
                      "; its inputs are null\n");
  return std::nullopt;
}

}  // namespace

// One decimal, so 2500 ms reads "2.5 s".
std::string seconds_text(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", stream::duration_seconds(d));
  return text;
}

ladder::CapacityInputs read_capacity_inputs(client::HttpClient& client,
                                            std::string_view base_url) {
  const client::GetLimits limits{
      generator::limit_from_env(CAPACITY_GET_LIMIT_ENV, CAPACITY_GET_LIMIT), CAPACITY_BODY_LIMIT};
  // The two GETs are independent: if one fails, the other's inputs can still be used.
  std::optional<std::string> metrics = capacity_get(client, base_url, "/metrics", limits);
  std::optional<std::string> models = capacity_get(client, base_url, "/v1/models", limits);
  // The views borrow from the strings above, which must live until the parsing call returns. A
  // failed GET stays an absent view, distinct from an empty body.
  std::optional<std::string_view> metrics_view;
  if (metrics) metrics_view = *metrics;
  std::optional<std::string_view> models_view;
  if (models) models_view = *models;
  return ladder::capacity_inputs_from_bodies(metrics_view, models_view);
}

// Returns nothing when the model is listed by an exact match. Otherwise the notice shows at most
// kShown ids, each limited through kIdBytes, so a long list from the engine cannot flood the
// console.
std::optional<std::string> unlisted_model_notice(std::string_view model,
                                                 const std::vector<std::string>& listed,
                                                 std::string_view key) {
  constexpr std::size_t kShown = 5;
  constexpr std::size_t kIdBytes = 100;
  for (const std::string& id : listed) {
    if (id == model) return std::nullopt;
  }
  std::string names;
  for (std::size_t i = 0; i < std::min(listed.size(), kShown); ++i) {
    if (i > 0) names += ", ";
    // Quoted first (the quoting escapes), then masked, then cut.
    std::string name = jsonval::dump_compact(jsonval::Json(listed[i]));
    const std::size_t size = name.size();
    console::mask_secret(name, key, kIdBytes);
    // A name that got shorter and lost its closing quote was cut, so an ellipsis and a new quote
    // close it. One that still ends in a quote is left as it is.
    names += name.size() < size && !name.ends_with('"') ? name + "...\"" : name;
  }
  if (listed.size() > kShown) names += ", ... (" + std::to_string(listed.size()) + " in all)";
  return "[bench] the engine does not list the model " +
         jsonval::dump_compact(jsonval::Json(std::string(model))) + " (it lists " + names +
         "); an engine that ignores the name answers as if it were right\n";
}

// Advisory only: a failed GET, a status outside 2xx or a body that does not parse ends the check
// without a word, and the run is never stopped from here.
void check_model_listed(client::HttpClient& client, std::string_view base_url,
                        std::string_view model) {
  const client::GetLimits limits{
      generator::limit_from_env(CAPACITY_GET_LIMIT_ENV, CAPACITY_GET_LIMIT), CAPACITY_BODY_LIMIT};
  const auto answer = client::http_get(client, std::string(base_url) + "/v1/models", limits);
  // Integer division keeps the hundreds: 204 gives 2 and passes, 404 gives 4 and does not.
  if (!answer || answer->status / 100 != 2) return;
  const auto listed = ladder::parse_model_ids(jsonval::lossy_utf8(answer->body));
  if (!listed) return;
  if (auto notice = unlisted_model_notice(model, *listed, console::secret())) {
    console::write_line(*notice);
  }
}

// The order matters: the bisection may append to points, and the repeats then choose from the
// longer list.
void run_search_phases(const RunContext& ctx, std::vector<LadderPoint>& points,
                       ladder::V4Measures& measures, double request_seconds) {
  // An engine that stopped answering has nothing more to measure.
  if (!bisection(ctx, points, measures, request_seconds)) return;
  if (!repeats(ctx, points, measures, request_seconds)) return;
  capacity(ctx, measures);
}

}  // namespace tavrin::phases
