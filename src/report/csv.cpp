#include "report/csv.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "report/tables.h"

namespace tavrin::report {

namespace {

constexpr std::string_view kHeader =
    "run,label,point,phase,concurrency,completed,planned,failed,output_tok_s,goodput_req_s,"
    "ttft_p50_ms,ttft_p99_ms,itl_p50_ms,itl_p99_ms,tpot_p99_ms,e2e_p50_ms,avg_power_w,"
    "max_power_w,slo,client_busy,bursts,figures_from,offered_req_s,achieved_req_s,"
    "send_lag_p50_ms,send_lag_p99_ms,sched_ttft_p50_ms,sched_ttft_p99_ms";

}  // namespace

std::string text_cell(std::string_view text) {
  std::string cell = jsonval::lossy_utf8(text);
  // A tab or a line end first is passed over by a spreadsheet, which then reads what follows.
  if (!cell.empty() && std::string_view("=+-@\t\r\n").find(cell.front()) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

namespace {

std::string_view slo_cell(const PointRecord& p) {
  const std::optional<bool> met = p.slo_met();
  return !met ? "" : *met ? "met" : "missed";
}

std::string_view source_cell(FigureSource source) {
  switch (source) {
    case FigureSource::ResultLine:
      return "result line";
    case FigureSource::SavedRequests:
      return "saved requests";
    case FigureSource::PointLines:
      break;
  }
  return "point lines";
}

// Columns of replies with reasoning or tool calls, written only when a run has such points.
constexpr std::string_view kAnswerHeader = ",ttfa_p50_ms,ttfa_p99_ms,reasoning_tokens_mean";

// Columns of rate points written only when a run has rate points, after every other column.
constexpr std::string_view kRateHeader =
    ",scheduled_req_s,waited,schedule_spread_req_s,load_1m,processors,client_cpu";

struct Extras {
  bool answer = false;
  bool rate = false;
};

std::string point_row(std::span<const RunRecord> runs, std::size_t i, const PointRecord& p,
                      Extras extras) {
  const RunRecord& run = runs[i];
  std::string row = text_cell(short_name(runs, i)) + "," + text_cell(run.label()) + ",";
  row += std::to_string(p.index + 1) + "," + text_cell(p.phase) + "," +
         std::to_string(p.concurrency) + "," + csv_number(p.completed) + "," +
         std::to_string(p.num_prompts) + "," + std::to_string(p.failed);
  for (const auto& v : {p.output_tps, p.goodput_rps, p.ttft_p50_ms, p.ttft_p99_ms, p.itl_p50_ms,
                        p.itl_p99_ms, p.tpot_p99_ms, p.e2e_p50_ms, p.avg_power_w, p.max_power_w}) {
    row += ',';
    row += csv_number(v);
  }
  row += ',';
  row += slo_cell(p);
  row += ',';
  row += csv_number(p.client_busy);
  row += ',';
  if (p.burst_share) row += p.bursts() ? "yes" : "no";
  row += ',';
  row += source_cell(p.figures_from);
  // Rate points only; empty for the others.
  for (const auto& v : {p.offered_rps, p.achieved_rps, p.send_lag_p50_ms, p.send_lag_p99_ms,
                        p.ttft_sched_p50_ms, p.ttft_sched_p99_ms}) {
    row += ',';
    row += csv_number(v);
  }
  if (extras.answer) {
    for (const auto& v : {p.ttfa_p50_ms, p.ttfa_p99_ms, p.reasoning_tokens_mean}) {
      row += ',';
      row += csv_number(v);
    }
  }
  if (extras.rate) {
    for (const auto& v : {p.scheduled_rps, p.waited, p.spread_rps, jsonval::num(p.host, "load_1m"),
                          jsonval::num(p.host, "processors"),
                          jsonval::num(p.host, "process_cpu")}) {
      row += ',';
      row += csv_number(v);
    }
  }
  return row + "\r\n";
}

}  // namespace

std::string csv_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", saved_run::kSavedDecimals,
                jsonval::round_to(*value, saved_run::kSavedDecimals));
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

std::string points_csv(std::span<const RunRecord> runs) {
  Extras extras;
  for (const RunRecord& run : runs) {
    for (const PointRecord& p : run.points) {
      extras.answer = extras.answer || p.answer_figures;
      extras.rate = extras.rate || p.open_loop();
    }
  }
  std::string text = std::string(kHeader) + (extras.answer ? std::string(kAnswerHeader) : "") +
                     (extras.rate ? std::string(kRateHeader) : "") + "\r\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (const PointRecord& p : runs[i].points) text += point_row(runs, i, p, extras);
  }
  return text;
}

}  // namespace tavrin::report
