#include <chrono>
#include <cstdio>
#include <string>

#include "console/console.h"
#include "generator/stream.h"
#include "generator/wait_limits.h"
#include "phases/phases.h"
#include "suite/v2/suite.h"

namespace tavrin::phases {

using ladder::LadderPoint;
namespace v2 = suite::v2;

namespace {

void bisection(const RunContext& ctx, std::vector<LadderPoint>& points,
               ladder::V4Measures& measures, double request_seconds) {
  ctx.emitter.phase("bisection");
  for (std::uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
    std::vector<ladder::SloPoint> slo;
    slo.reserve(points.size());
    for (const auto& p : points) slo.push_back({p.concurrency, ladder::slo_holds_at(&p.stats)});
    const auto c = ladder::next_bisection_concurrency(slo);
    if (!c) return;
    const std::uint32_t n = point_prompts(ctx, *c, request_seconds);
    LadderPoint point = measure_point(ctx, *c, n, true);
    emit_point(ctx.emitter, "bisection", point);
    if (!completed_any(point)) {
      measures.failed_points.push_back(ladder::failed_point_from(point));
      return;
    }
    points.push_back(std::move(point));
  }
}

void repeats(const RunContext& ctx, const std::vector<LadderPoint>& points,
             ladder::V4Measures& measures, double request_seconds) {
  if (!ctx.job.objective) return;
  const v2::Objective objective = *ctx.job.objective;
  const auto summary = ladder::summarize_ladder(points, measures, std::nullopt);
  const auto c_rep = ladder::repeat_concurrency(objective, points, summary.goodput_concurrency);
  if (!c_rep) return;
  ctx.emitter.phase("repeats");
  std::vector<double> values;
  for (const auto& p : points) {
    if (p.concurrency != *c_rep) continue;
    if (auto v = ladder::primary_metric_value(objective, &p.stats, p)) values.push_back(*v);
    break;
  }
  for (std::uint32_t i = 1; i < v2::kBenchRepeats; ++i) {
    const std::uint32_t n = point_prompts(ctx, *c_rep, request_seconds);
    LadderPoint point = measure_point(ctx, *c_rep, n, false);
    emit_point(ctx.emitter, "repeat", point);
    if (auto v = ladder::primary_metric_value(objective, &point.stats, point)) values.push_back(*v);
    measures.repeat_points.push_back(std::move(point));
  }
  if (values.size() >= 2) measures.repeat_values = std::move(values);
}

void capacity(const RunContext& ctx, ladder::V4Measures& measures) {
  ctx.emitter.phase("capacity");
  const auto inputs = read_capacity_inputs(ctx.client, ctx.job.base_url);
  measures.kv_capacity =
      ladder::compute_kv_capacity(inputs, true, ladder::tokens_per_request(ctx.job.profile));
}

// The body of GET base_url + path as text, or none (after a line on standard error) when the
// GET fails or exceeds `limits`.
std::optional<std::string> capacity_get(generator::HttpClient& client, std::string_view base_url,
                                        std::string_view path, const generator::GetLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  if (auto r = generator::http_get(client, std::string(base_url) + std::string(path), limits)) {
    return jsonval::lossy_utf8(r->body);
  }
  const bool late = std::chrono::steady_clock::now() - start >= limits.time_limit;
  const std::string why = late ? "no complete answer within " + seconds_text(limits.time_limit)
                               : "failed (no connection, a broken answer, or a body over " +
                                     std::to_string(limits.max_bytes >> 20) + " MiB)";
  console::write_line("[bench] capacity: GET " + std::string(path) + " " + why +
                      "; its inputs are null\n");
  return std::nullopt;
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", generator::duration_seconds(d));
  return text;
}

ladder::CapacityInputs read_capacity_inputs(generator::HttpClient& client,
                                            std::string_view base_url) {
  const generator::GetLimits limits{
      generator::limit_from_env(CAPACITY_GET_LIMIT_ENV, CAPACITY_GET_LIMIT), CAPACITY_BODY_LIMIT};
  std::optional<std::string> metrics = capacity_get(client, base_url, "/metrics", limits);
  std::optional<std::string> models = capacity_get(client, base_url, "/v1/models", limits);
  std::optional<std::string_view> metrics_view;
  if (metrics) metrics_view = *metrics;
  std::optional<std::string_view> models_view;
  if (models) models_view = *models;
  return ladder::capacity_inputs_from_bodies(metrics_view, models_view);
}

void run_search_phases(const RunContext& ctx, std::vector<LadderPoint>& points,
                       ladder::V4Measures& measures, double request_seconds) {
  bisection(ctx, points, measures, request_seconds);
  repeats(ctx, points, measures, request_seconds);
  capacity(ctx, measures);
}

}  // namespace tavrin::phases
