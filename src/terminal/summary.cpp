#include "terminal/summary.h"

#include <algorithm>
#include <cstdio>

#include "figures/figures.h"
#include "ladder/rate_verdict.h"
#include "suite/v2/suite.h"
#include "terminal/table.h"

namespace tavrin::terminal {

using figures::Figure;
using jsonval::Json;

std::string fixed(std::optional<double> value, int decimals) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

namespace {

// The figures of a summary row, read from the point's statistics.
constexpr Figure kRowFigures[] = {Figure::RequestRps, Figure::OutputTps, Figure::TtftP50,
                                  Figure::TtftP99,    Figure::ItlP50,    Figure::ItlP99,
                                  Figure::E2eP50,     Figure::E2eP99,    Figure::GoodputRps};

// A latency in ms: one decimal, or three below 1 ms, where one would read as 0.0 on a fast engine.
std::string latency(std::optional<double> ms) {
  return fixed(ms, ms && *ms < 1.0 ? 3 : 1);
}

// The sum of the counts of a count object; none when it is not an object.
std::optional<double> count_sum(const Json& stats, const char* key) {
  const auto it = stats.find(key);
  if (it == stats.end() || !it->is_object()) return std::nullopt;
  double sum = 0;
  for (const auto& [name, count] : it->items()) {
    if (count.is_number()) sum += count.get<double>();
  }
  return sum;
}

constexpr Column kRateColumns[] = {
    {"phase", true},
    {"offered req/s", false},
    {"scheduled req/s", false},
    {"achieved req/s", false},
    {"waited", false},
    {"send lag p50 ms", false},
    {"send lag p99 ms", false},
    {"TTFT p50 ms", false},
    {"TTFT p99 ms", false},
    {"sched TTFT p50 ms", false},
    {"sched TTFT p99 ms", false},
    {"sched E2E p99 ms", false},
};

std::vector<std::string> rate_cells(const SummaryRow& r) {
  const RateFigures& f = *r.rate;
  return {r.phase,
          fixed(f.offered_rps, 2),
          fixed(f.scheduled_rps, 2),
          fixed(f.achieved_rps, 2),
          fixed(f.waited, 0),
          latency(f.send_lag_p50_ms),
          latency(f.send_lag_p99_ms),
          latency(r.values[Figure::TtftP50]),
          latency(r.values[Figure::TtftP99]),
          latency(f.ttft_schedule_p50_ms),
          latency(f.ttft_schedule_p99_ms),
          latency(f.e2e_schedule_p99_ms)};
}

std::optional<RateFigures> rate_figures(const Json& stats) {
  if (!stats.is_object() || !stats.contains("offered_rps")) return std::nullopt;
  RateFigures f;
  f.offered_rps = figures::read(stats, Figure::OfferedRps);
  f.achieved_rps = figures::read(stats, Figure::AchievedRps);
  f.scheduled_rps = jsonval::num(stats, "scheduled_rps");
  f.spread_rps = jsonval::num(stats, "schedule_spread_rps");
  f.waited = jsonval::num(stats, "waited");
  f.send_lag_p50_ms = figures::read(stats, Figure::SendLagP50);
  f.send_lag_p99_ms = figures::read(stats, Figure::SendLagP99);
  f.ttft_schedule_p50_ms = figures::read(stats, Figure::TtftSchedP50);
  f.ttft_schedule_p99_ms = figures::read(stats, Figure::TtftSchedP99);
  f.e2e_schedule_p99_ms = figures::read(stats, Figure::E2eSchedP99);
  f.client_behind = stats.value("client_behind", false);
  f.slo_met = ladder::rate_slo_holds_at(&stats);
  if (const auto host = stats.find("host"); host != stats.end()) f.host = ladder::host_text(*host);
  return f;
}

std::optional<WorkloadFigures> workload_figures(const Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  const auto input = stats.find("input_tokens");
  const auto turns = stats.find("turns");
  const bool has_input = input != stats.end() && input->is_object();
  const bool has_turns = turns != stats.end() && turns->is_array() && !turns->empty();
  if (!has_input && !has_turns) return std::nullopt;
  WorkloadFigures f;
  if (has_input) {
    f.asked_mean = jsonval::num(*input, "asked_mean");
    f.counted_mean = jsonval::num(*input, "counted_mean");
    f.error_pct_mean = jsonval::num(*input, "error_pct_mean");
    f.error_pct_max = jsonval::num(*input, "error_pct_max");
  }
  if (has_turns) {
    for (const Json& t : *turns) {
      f.turns.push_back({jsonval::num(t, "ttft_p50_ms"), jsonval::num(t, "prompt_tokens_mean")});
    }
  }
  return f;
}

std::optional<AnswerFigures> answer_figures(const Json& stats) {
  if (!stats.is_object() || !stats.contains(figures::info(Figure::TtfaP99).summary)) {
    return std::nullopt;
  }
  return AnswerFigures{figures::read(stats, Figure::TtfaP50), figures::read(stats, Figure::TtfaP99),
                       figures::read(stats, Figure::ReasoningTokensMean)};
}

constexpr Column kAnswerColumns[] = {
    {"phase", true},         {"conc", false},         {"TTFT p50 ms", false},
    {"TTFT p99 ms", false},  {"first answer p50 ms", false}, {"first answer p99 ms", false},
    {"reasoning tok/req", false},
};

constexpr Column kColumns[] = {
    {"phase", true},       {"conc", false},       {"ok", false},          {"failed", false},
    {"req/s", false},      {"out tok/s", false},  {"TTFT p50 ms", false}, {"TTFT p99 ms", false},
    {"ITL p50 ms", false}, {"ITL p99 ms", false}, {"E2E p50 ms", false},  {"goodput req/s", false},
};

std::vector<std::string> cells(const SummaryRow& r) {
  return {r.phase,
          std::to_string(r.concurrency),
          fixed(r.ok, 0),
          fixed(r.failed, 0),
          fixed(r.values[Figure::RequestRps], 2),
          fixed(r.values[Figure::OutputTps], 1),
          latency(r.values[Figure::TtftP50]),
          latency(r.values[Figure::TtftP99]),
          latency(r.values[Figure::ItlP50]),
          latency(r.values[Figure::ItlP99]),
          latency(r.values[Figure::E2eP50]),
          fixed(r.values[Figure::GoodputRps], 2)};
}

std::string pad(const std::string& text, std::size_t width, bool left) {
  const std::string fill(width > text.size() ? width - text.size() : 0, ' ');
  return left ? text + fill : fill + text;
}

std::string table_line(const std::vector<std::string>& row, const std::vector<std::size_t>& width,
                       std::string_view note, std::span<const Column> columns) {
  std::string line;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += "  ";
    line += pad(row[i], width[i], columns[i].left);
  }
  if (!note.empty()) line += "  " + std::string(note);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

std::optional<double> column(const Json* result, const char* key) {
  if (result == nullptr) return std::nullopt;
  const auto it = result->find("columns");
  if (it == result->end()) return std::nullopt;
  return jsonval::num(*it, key);
}

std::string at_concurrency(std::optional<double> c) {
  return c ? ", at concurrency " + fixed(c, 0) : "";
}

// The objective's primary figure in words, with its unit.
std::string primary_line(std::optional<std::string_view> objective, const Json* result,
                         bool c1_bursts) {
  const std::string name = objective ? std::string(*objective) : "none";
  const std::string head = "Headline (objective " + name + "): ";
  if (objective == "interactive") {
    return head + "median inter-token latency at concurrency 1: " +
           fixed(column(result, "itl_p50_ms"), 2) + " ms" +
           (c1_bursts ? " (" + std::string(kBurstsText) + ")" : "");
  }
  if (objective == "single_shot") {
    return head +
           "median end-to-end latency at concurrency 1: " + fixed(column(result, "e2e_p50_ms"), 2) +
           " ms";
  }
  if (objective == "serving") {
    return head + "goodput (requests per second meeting the SLO): " +
           fixed(column(result, "goodput_rps"), 2) + " req/s" +
           at_concurrency(column(result, "goodput_concurrency"));
  }
  const auto tokens = column(result, "tokens_per_sec_multi");
  if (objective == "efficiency") {
    const auto watts = column(result, "avg_power_w");
    std::optional<double> per_joule;
    if (tokens && watts && *watts > 0) per_joule = *tokens / *watts;
    return head + "output tokens per joule at the fastest point: " + fixed(per_joule, 3) +
           " tokens/J" + (watts ? "" : " (no power reading)");
  }
  return head + "output throughput at the fastest point: " + fixed(tokens, 1) + " tokens/s";
}

// The rate verdict of the rate rows, repeats left out.
ladder::RateEdge rows_edge(std::span<const SummaryRow> rows) {
  std::vector<ladder::SloRate> rates;
  for (const SummaryRow& r : rows) {
    if (!r.rate || r.phase == "repeat" || !r.rate->offered_rps) continue;
    rates.push_back({*r.rate->offered_rps, r.rate->slo_met});
  }
  return ladder::rate_edge(rates);
}

std::string rate_primary_line(const std::string& head, const ladder::RateEdge& edge,
                              const Json* result) {
  const std::string what = head + "highest request rate meeting the SLO from the schedule: ";
  switch (edge.place) {
    case ladder::EdgePlace::Found:
      return what + fixed(edge.slo_max, 2) + " req/s";
    case ladder::EdgePlace::Above:
      return what + "at least " + fixed(edge.slo_max, 2) +
             " req/s, the highest rate tried (the edge lies above the range)";
    case ladder::EdgePlace::Below:
      return what + "none: the edge lies below the lowest rate tried, " + fixed(edge.lowest, 2) +
             " req/s";
    case ladder::EdgePlace::Unjudged:
      break;
  }
  return what + fixed(column(result, "rate_slo_max"), 2) + " req/s";
}

// Without rate rows to read, the result's rate_slo_max alone.
std::string rate_slo_line(const ladder::RateEdge& edge, const Json* result) {
  std::string line =
      "SLO from the schedule (p99 TTFT from the scheduled instant <= 1000 ms and p99 TPOT <= "
      "50 ms): ";
  const auto column_max = column(result, "rate_slo_max");
  if (edge.place == ladder::EdgePlace::Unjudged && column_max) {
    return line + "met up to " + fixed(column_max, 2) + " req/s (rate_slo_max " +
           fixed(column_max, 2) + ")";
  }
  line += ladder::rate_edge_text(edge);
  if (edge.slo_max) line += " (rate_slo_max " + fixed(edge.slo_max, 2) + ")";
  return line;
}

std::string slo_line(const Json* result) {
  const std::string head = "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): ";
  const auto c = column(result, "c_slo_max");
  if (!c) return head + "not judged";
  if (*c == 0) return head + "not met at any measured concurrency (c_slo_max 0)";
  return head + "met up to concurrency " + fixed(c, 0) + " (c_slo_max " + fixed(c, 0) + ")";
}

std::string warnings_line(const Json* result) {
  std::string text;
  if (result != nullptr && result->contains("metrics")) {
    const Json& metrics = (*result)["metrics"];
    const auto quality = metrics.find("env_quality");
    const Json* warnings = nullptr;
    if (quality != metrics.end() && quality->is_object() && quality->contains("warnings")) {
      warnings = &(*quality)["warnings"];
    }
    if (warnings != nullptr && warnings->is_array()) {
      for (const Json& w : *warnings) {
        if (!text.empty()) text += "; ";
        text += w.is_string() ? w.get<std::string>() : w.dump();
      }
    }
  }
  return "Environment warnings: " + (text.empty() ? std::string("none") : text);
}

std::string status_line(const Json* result, std::string_view status) {
  std::string line = "Status: " + std::string(status);
  if (result == nullptr || !result->contains("metrics")) return line;
  const Json& metrics = (*result)["metrics"];
  const auto reason = metrics.find("disqualified_reason");
  if (reason != metrics.end() && reason->is_string())
    line += " (" + reason->get<std::string>() + ")";
  const auto pruned = metrics.find("pruned");
  if (pruned != metrics.end() && pruned->is_object()) {
    line += " (bar " + pruned->value("bar_metric", std::string("?")) + " out of reach)";
  }
  return line;
}

}  // namespace

SummaryRow summary_row(std::string_view phase, std::uint32_t concurrency, const Json& stats,
                       double client_busy, std::optional<double> burst_share) {
  SummaryRow r;
  r.phase = std::string(phase);
  r.concurrency = concurrency;
  r.ok = jsonval::num(stats, "completed");
  r.failed = count_sum(stats, "failure_counts");
  for (Figure f : kRowFigures) r.values[f] = figures::read(stats, f);
  r.near_saturation = client_busy > kNearSaturation;
  r.bursts = saved_run::in_bursts(burst_share);
  r.rate = rate_figures(stats);
  r.workload = workload_figures(stats);
  r.sessions = session_figures(stats);
  r.answer = answer_figures(stats);
  return r;
}

std::string layout(std::span<const Column> columns,
                   const std::vector<std::vector<std::string>>& body,
                   const std::vector<std::string>& notes) {
  std::vector<std::string> header;
  std::vector<std::size_t> width;
  for (const Column& c : columns) {
    header.emplace_back(c.title);
    width.push_back(header.back().size());
  }
  for (const auto& row : body) {
    for (std::size_t i = 0; i < columns.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text = table_line(header, width, "", columns);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  text += table_line(rule, width, "", columns);
  for (std::size_t i = 0; i < body.size(); ++i) {
    text += table_line(body[i], width, notes[i], columns);
  }
  return text;
}

namespace {

// A row's marks, "; " between them: the client behind its schedule (the rate table only), near
// saturation, events in bursts.
std::string row_note(const SummaryRow& r, bool rate_table) {
  std::string note;
  const auto add = [&note](std::string_view text) {
    note += (note.empty() ? "" : "; ") + std::string(text);
  };
  if (rate_table && r.rate && r.rate->client_behind) {
    add(std::string(kClientBehindText) + (r.rate->host.empty() ? "" : ": " + r.rate->host));
  }
  if (r.near_saturation) add(kNearSaturationText);
  if (r.bursts) add(kBurstsText);
  return note;
}

}  // namespace

std::string format_table(std::span<const SummaryRow> rows) {
  std::vector<std::vector<std::string>> body;
  std::vector<std::string> notes;
  for (const SummaryRow& r : rows) {
    body.push_back(cells(r));
    notes.push_back(row_note(r, false));
  }
  return layout(kColumns, body, notes);
}

std::string format_rate_table(std::span<const SummaryRow> rows) {
  std::vector<ladder::RateSpread> spreads;
  for (const SummaryRow& r : rows) {
    if (r.rate && r.phase != "repeat" && r.rate->offered_rps) {
      spreads.push_back({*r.rate->offered_rps, r.rate->spread_rps});
    }
  }
  const auto steps = ladder::steps_within_spread(spreads);
  std::vector<std::vector<std::string>> body;
  std::vector<std::string> notes;
  std::size_t judged = 0;
  for (const SummaryRow& r : rows) {
    if (!r.rate) continue;
    body.push_back(rate_cells(r));
    notes.push_back(row_note(r, true));
    if (r.phase == "repeat" || !r.rate->offered_rps) continue;
    if (const auto step = steps[judged++]) {
      notes.back() += (notes.back().empty() ? "" : "; ") +
                      ladder::step_warning_text(*r.rate->spread_rps, *step);
    }
  }
  return layout(kRateColumns, body, notes);
}

std::string format_workload_table(std::span<const SummaryRow> rows) {
  std::size_t turns = 0;
  for (const SummaryRow& r : rows) {
    if (r.workload) turns = std::max(turns, r.workload->turns.size());
  }
  // The titles outlive the columns that point at them.
  std::vector<std::string> titles = {"phase", "conc", "prompt tok asked", "counted",
                                     "error mean %", "error max %"};
  for (std::size_t t = 1; t <= turns; ++t) {
    titles.push_back("turn " + std::to_string(t) + " TTFT p50 ms (tok)");
  }
  std::vector<Column> columns;
  for (std::size_t k = 0; k < titles.size(); ++k) columns.push_back({titles[k].c_str(), k == 0});
  std::vector<std::vector<std::string>> body;
  for (const SummaryRow& r : rows) {
    if (!r.workload) continue;
    const WorkloadFigures& w = *r.workload;
    std::vector<std::string> cells = {r.phase,
                                      std::to_string(r.concurrency),
                                      fixed(w.asked_mean, 1),
                                      fixed(w.counted_mean, 1),
                                      fixed(w.error_pct_mean, 2),
                                      fixed(w.error_pct_max, 2)};
    for (std::size_t t = 0; t < turns; ++t) {
      if (t >= w.turns.size()) {
        cells.emplace_back("-");
        continue;
      }
      cells.push_back(latency(w.turns[t].ttft_p50_ms) + " (" +
                      fixed(w.turns[t].prompt_tokens_mean, 0) + ")");
    }
    body.push_back(std::move(cells));
  }
  return layout(columns, body, std::vector<std::string>(body.size()));
}

std::string format_answer_table(std::span<const SummaryRow> rows) {
  std::vector<std::vector<std::string>> body;
  for (const SummaryRow& r : rows) {
    if (!r.answer) continue;
    const std::string conc = r.rate ? fixed(r.rate->offered_rps, 2) + "/s" : std::to_string(r.concurrency);
    body.push_back({r.phase, conc, latency(r.values[Figure::TtftP50]), latency(r.values[Figure::TtftP99]),
                    latency(r.answer->ttfa_p50_ms), latency(r.answer->ttfa_p99_ms),
                    fixed(r.answer->reasoning_tokens_mean, 1)});
  }
  return layout(kAnswerColumns, body, std::vector<std::string>(body.size()));
}

std::vector<std::string> headline_lines(std::optional<std::string_view> objective,
                                        const Json* result, std::string_view status,
                                        HeadlineSource source, std::span<const SummaryRow> rows) {
  std::vector<std::string> lines;
  if (source.from_points) {
    lines.push_back("The run ended before its result line: the figures below come from the "
                    "points it measured.");
  }
  const bool rate_run =
      objective == "rate" ||
      std::any_of(rows.begin(), rows.end(), [](const SummaryRow& r) { return r.rate.has_value(); });
  if (rate_run) {
    const ladder::RateEdge edge = rows_edge(rows);
    lines.push_back(rate_primary_line("Headline (objective rate): ", edge, result));
    lines.push_back(rate_slo_line(edge, result));
  } else {
    lines.push_back(primary_line(objective, result, source.c1_bursts));
    lines.push_back(slo_line(result));
  }
  if (const auto kv = column(result, "kv_capacity")) {
    lines.push_back("KV cache capacity: " + fixed(kv, 1) +
                    " sequences at the model's maximum length");
  }
  lines.push_back(warnings_line(result));
  // A workload of the user's own is named; the bench-v2 corpus goes without saying.
  if (result != nullptr && result->contains("bench_version") &&
      (*result)["bench_version"].is_string()) {
    const std::string& version = (*result)["bench_version"].get_ref<const std::string&>();
    if (!version.starts_with(suite::v2::kSuite)) lines.push_back("Workload: " + version);
  }
  lines.push_back(status_line(result, status));
  return lines;
}

std::string format_summary(std::span<const SummaryRow> rows,
                           std::optional<std::string_view> objective, const Json* result,
                           std::string_view status, HeadlineSource source,
                           std::span<const engine_metrics::PointFigures> engine) {
  std::vector<SummaryRow> closed;
  bool any_rate = false;
  bool any_workload = false;
  bool any_answer = false;
  for (const SummaryRow& r : rows) {
    any_workload = any_workload || r.workload.has_value();
    any_answer = any_answer || r.answer.has_value();
    if (r.rate)
      any_rate = true;
    else
      closed.push_back(r);
  }
  std::string text;
  if (rows.empty()) text = "No point was measured.\n";
  if (!closed.empty()) text += format_table(closed);
  if (any_rate) text += (closed.empty() ? "" : "\n") + format_rate_table(rows);
  if (any_workload) text += "\n" + format_workload_table(rows);
  if (const std::string table = format_sessions_table(rows); !table.empty()) text += "\n" + table;
  if (any_answer) text += "\n" + format_answer_table(rows);
  if (const std::string tails = format_failure_tails(rows); !tails.empty()) text += "\n" + tails;
  if (const std::string table = format_engine_table(engine); !table.empty()) text += "\n" + table;
  text += "\n";
  for (const std::string& line : headline_lines(objective, result, status, source, rows)) {
    text += line + "\n";
  }
  return text;
}

}  // namespace tavrin::terminal
