/*
 * Builds the whole end-of-run summary as text. summary_row reads one point's statistics into a
 * SummaryRow whose optional parts record which kinds of figures the point had; the table functions
 * turn rows into cells and notes, and layout aligns them. format_summary puts the tables in order
 * and ends with headline_lines, which reads mostly the run's result object and, for a rate run,
 * the rows as well. A figure that is absent stays an empty optional down to the last step, where
 * fixed writes "-", so a missing value is not mistaken for 0.
 */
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
  // snprintf bounds the write, so a huge value is cut at 63 characters.
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

std::string latency(std::optional<double> ms) {
  // The null test must come before the dereference. 0.1234 prints as "0.123" and 12.34 as "12.3",
  // so times below a millisecond keep their digits.
  return fixed(ms, ms && *ms < 1.0 ? 3 : 1);
}

// A null result or one without a columns object gives none, which lets the headline functions be
// called before any result exists.
std::optional<double> column(const Json* result, const char* key) {
  if (result == nullptr) return std::nullopt;
  const auto it = result->find("columns");
  if (it == result->end()) return std::nullopt;
  return jsonval::num(*it, key);
}

namespace {

// The figures of a summary row, read from the point's statistics.
constexpr Figure kRowFigures[] = {
    Figure::RequestRps, Figure::OutputTps, Figure::TtftP50,   Figure::TtftP99,
    Figure::ItlP50,     Figure::ItlP99,    Figure::TpotP99,   Figure::E2eP50,
    Figure::E2eP99,     Figure::GoodputRps, Figure::PromptTps, Figure::PromptOutputTps};

// The sum of the counts of a count object; none when it is not an object.
std::optional<double> count_sum(const Json& stats, const char* key) {
  const auto it = stats.find(key);
  if (it == stats.end() || !it->is_object()) return std::nullopt;
  // Starts at 0 so that an empty object gives 0, meaning no failures, and not none, meaning not
  // known. Counts of 2 and 1 under different names give 3.
  double sum = 0;
  for (const auto& [name, count] : it->items()) {
    if (count.is_number()) sum += count.get<double>();
  }
  return sum;
}

std::optional<WorkloadFigures> workload_figures(const Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  const auto input = stats.find("input_tokens");
  const auto turns = stats.find("turns");
  const bool has_input = input != stats.end() && input->is_object();
  const bool has_turns = turns != stats.end() && turns->is_array() && !turns->empty();
  // Either part is enough for the workload table; the half that is missing prints as "-" cells.
  if (!has_input && !has_turns) return std::nullopt;
  WorkloadFigures f;
  if (has_input) {
    f.asked_mean = jsonval::num(*input, "asked_mean");
    f.counted_mean = jsonval::num(*input, "counted_mean");
    f.error_pct_mean = jsonval::num(*input, "error_pct_mean");
    f.error_pct_max = jsonval::num(*input, "error_pct_max");
  }
  if (has_turns) {
    // Array order is kept: format_workload_table takes entry 0 as turn 1.
    for (const Json& t : *turns) {
      f.turns.push_back({jsonval::num(t, "ttft_p50_ms"), jsonval::num(t, "prompt_tokens_mean")});
    }
  }
  return f;
}

std::optional<AnswerFigures> answer_figures(const Json& stats) {
  // The presence of the key decides, not its value: a point that has the key but no number still
  // gets a row in the answer table, where answer_cell puts words in place of the time.
  if (!stats.is_object() || !stats.contains(figures::info(Figure::TtfaP99).summary)) {
    return std::nullopt;
  }
  return AnswerFigures{figures::read(stats, Figure::TtfaP50), figures::read(stats, Figure::TtfaP99),
                       figures::read(stats, Figure::ReasoningTokensMean)};
}

// format_answer_table pushes its cells in this order.
constexpr Column kAnswerColumns[] = {
    {"phase", true},         {"conc", false},         {"TTFT p50 ms", false},
    {"TTFT p99 ms", false},  {"first answer p50 ms", false}, {"first answer p99 ms", false},
    {"reasoning tok/req", false},
};

// The table's columns; the prompt columns only when a row has prompt figures (a workload of
// the user's own whose prompts the engine counted).
std::vector<Column> table_columns(bool rates, bool prompts) {
  // cells must push the same columns in the same order for the same prompts flag, because
  // table_line pairs title, width and cell by index alone.
  std::vector<Column> columns = {{"phase", true}, {rates ? "conc/rate" : "conc", false},
                                 {"ok", false},   {"failed", false},
                                 {"req/s", false}, {"out tok/s", false}};
  if (prompts) {
    columns.push_back({"prompt tok/s", false});
    columns.push_back({"prompt+out tok/s", false});
  }
  for (const char* title : {"TTFT p50 ms", "TTFT p99 ms", "ITL p50 ms", "ITL p99 ms",
                            "TPOT p99 ms", "E2E p50 ms", "goodput req/s"}) {
    columns.push_back({title, false});
  }
  return columns;
}

// A closed-loop row's concurrency, or a rate row's offered rate ("5.00/s").
std::string load_cell(const SummaryRow& r) {
  if (r.rate) return fixed(r.rate->offered_rps, 2) + "/s";
  return std::to_string(r.concurrency);
}

// Takes the same prompts flag as table_columns; a different one would shift each later cell under
// the wrong title or run past the row's end.
std::vector<std::string> cells(const SummaryRow& r, bool prompts) {
  std::vector<std::string> row = {r.phase, load_cell(r), fixed(r.ok, 0), fixed(r.failed, 0),
                                  fixed(r.values[Figure::RequestRps], 2),
                                  fixed(r.values[Figure::OutputTps], 1)};
  if (prompts) {
    row.push_back(fixed(r.values[Figure::PromptTps], 1));
    row.push_back(fixed(r.values[Figure::PromptOutputTps], 1));
  }
  // These six follow the order of the latency titles in table_columns and use latency for its
  // extra digits below 1 ms.
  for (Figure f : {Figure::TtftP50, Figure::TtftP99, Figure::ItlP50, Figure::ItlP99,
                   Figure::TpotP99, Figure::E2eP50}) {
    row.push_back(latency(r.values[f]));
  }
  row.push_back(fixed(r.values[Figure::GoodputRps], 2));
  return row;
}

std::string pad(const std::string& text, std::size_t width, bool left) {
  // The comparison guards the unsigned subtraction, which would wrap for a text wider than its
  // column; such a text is returned whole. "7" at width 4, right-aligned, becomes three spaces and
  // "7".
  const std::string fill(width > text.size() ? width - text.size() : 0, ' ');
  return left ? text + fill : fill + text;
}

// Needs at least columns.size() entries in both row and width. The note follows the last column
// and takes no part in the widths, so a long note moves nothing; spaces left at the end of the
// line are trimmed.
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

std::string at_concurrency(std::optional<double> c) {
  return c ? ", at concurrency " + fixed(c, 0) : "";
}

// The run's goodput with its concurrency, or why it is absent or 0 (saved_run::goodput_reason).
std::string goodput_text(const Json* result) {
  const auto goodput = column(result, "goodput_rps");
  std::string text = fixed(goodput, 2) + " req/s";
  // A reason takes the place of the concurrency, which would say little beside a goodput that is
  // absent or 0.
  if (const auto reason = saved_run::goodput_reason(goodput)) {
    return text + " (" + std::string(*reason) + ")";
  }
  return text + at_concurrency(column(result, "goodput_concurrency"));
}

// The objective's primary figure in words, with its unit.
std::string primary_line(std::optional<std::string_view> objective, const Json* result,
                         bool c1_bursts) {
  // Without an objective the run measured the concurrencies it was given, and nothing else.
  const std::string head = objective ? "Headline (objective " + std::string(*objective) + "): "
                                     : std::string("Headline (the concurrencies asked for): ");
  // An empty optional compares unequal to each of these names, so a run without an objective
  // passes all the tests and ends at the throughput line, as does an objective not named here.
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
    return head + "goodput (requests per second meeting the SLO): " + goodput_text(result);
  }
  // Read before the efficiency test because both remaining headlines use it.
  const auto tokens = column(result, "tokens_per_sec_multi");
  if (objective == "efficiency") {
    const auto watts = column(result, "avg_power_w");
    std::optional<double> per_joule;
    // Tokens per second over watts is tokens per joule: 1200 tokens/s at 300 W gives 4.000. The
    // test for a positive reading avoids dividing by zero.
    if (tokens && watts && *watts > 0) per_joule = *tokens / *watts;
    // The remark depends on the reading being absent; a reading of 0 W prints "-" without it.
    return head + "output tokens per joule at the fastest point: " + fixed(per_joule, 3) +
           " tokens/J" + (watts ? "" : " (no power reading)");
  }
  return head + "output throughput at the fastest point: " + fixed(tokens, 1) + " tokens/s";
}

std::string slo_line(const Json* result) {
  const std::string head = "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): ";
  const auto c = column(result, "c_slo_max");
  // Missing and 0 mean different things here: no value is a run that was not judged, while 0 is
  // one that was judged and failed at each concurrency it measured.
  if (!c) return head + "not judged";
  if (*c == 0) return head + "not met at any measured concurrency (c_slo_max 0)";
  return head + "met up to concurrency " + fixed(c, 0) + " (c_slo_max " + fixed(c, 0) + ")";
}

std::string warnings_line(const Json* result) {
  std::string text;
  if (result != nullptr && result->contains("metrics")) {
    const Json& metrics = (*result)["metrics"];
    const auto quality = metrics.find("env_quality");
    // Stays null unless each level down to env_quality.warnings is there, so a result lacking any
    // of them falls through to the same "none" as an empty list.
    const Json* warnings = nullptr;
    if (quality != metrics.end() && quality->is_object() && quality->contains("warnings")) {
      warnings = &(*quality)["warnings"];
    }
    if (warnings != nullptr && warnings->is_array()) {
      for (const Json& w : *warnings) {
        if (!text.empty()) text += "; ";
        // An entry that is not a string is written as its JSON text instead of being dropped.
        text += w.is_string() ? w.get<std::string>() : w.dump();
      }
    }
  }
  return "Environment warnings: " + (text.empty() ? std::string("none") : text);
}

std::string status_line(const Json* result, std::string_view status) {
  std::string line = "Status: " + std::string(status);
  // Without metrics there is nothing to explain the status, so it stands alone.
  if (result == nullptr || !result->contains("metrics")) return line;
  const Json& metrics = (*result)["metrics"];
  const auto reason = metrics.find("disqualified_reason");
  if (reason != metrics.end() && reason->is_string())
    line += " (" + reason->get<std::string>() + ")";
  const auto pruned = metrics.find("pruned");
  if (pruned != metrics.end() && pruned->is_object()) {
    // The metric's name falls back to "?" so that the remark still appears when the pruned object
    // does not name its bar.
    line += " (bar " + pruned->value("bar_metric", std::string("?")) + " out of reach)";
  }
  return line;
}

}  // namespace

// Collects all that the tables need from one point. Each reader returns none when the point lacks
// its kind of figures, and the tables test for that. failure_tails is not filled here; it must be
// set on the row before format_failure_tails has anything to say about it.
SummaryRow summary_row(std::string_view phase, std::uint32_t concurrency, const Json& stats,
                       double client_busy, std::optional<double> burst_share) {
  SummaryRow r;
  r.phase = std::string(phase);
  r.concurrency = concurrency;
  r.ok = jsonval::num(stats, "completed");
  r.failed = count_sum(stats, "failure_counts");
  // A figure has to be in kRowFigures to be read here. E2eP99 has no column in the main table, but
  // format_failure_tails prints it as the usual value.
  for (Figure f : kRowFigures) r.values[f] = figures::read(stats, f);
  // Strictly above: a busy share equal to the limit is not marked.
  r.near_saturation = client_busy > kNearSaturation;
  r.bursts = saved_run::in_bursts(burst_share);
  r.rate = rate_figures(stats);
  r.workload = workload_figures(stats);
  r.sessions = session_figures(stats);
  r.answer = answer_figures(stats);
  r.prefix_cache_hit_rate = jsonval::num(stats, "prefix_cache_hit_rate");
  return r;
}

// Each body row needs a cell for each column, and notes an entry for each row, as both are read by
// index without a check. Widths must be final before the first line is written, hence the pass
// over the whole body first.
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
    // A column starts as wide as its title and grows to its widest cell: "ok" is 2 wide, and a
    // cell "960" makes it 3.
    for (std::size_t i = 0; i < columns.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text = table_line(header, width, "", columns);
  std::vector<std::string> rule;
  // The rule is an ordinary row of dashes as wide as each column, so it goes through table_line
  // like the others.
  for (std::size_t w : width) rule.emplace_back(w, '-');
  text += table_line(rule, width, "", columns);
  for (std::size_t i = 0; i < body.size(); ++i) {
    text += table_line(body[i], width, notes[i], columns);
  }
  return text;
}

namespace {

// A duration in ms as a person reads it: ms below a second, else seconds.
std::string span_text(std::optional<double> ms) {
  if (!ms) return "-";
  // 5.6 gives "5.6 ms", 250 gives "250 ms" and 5600 gives "5.6 s": one decimal below 10 ms, none
  // up to a second, then seconds.
  return *ms < 1000.0 ? fixed(ms, *ms < 10.0 ? 1 : 0) + " ms" : fixed(*ms / 1000.0, 1) + " s";
}

// "296 requests waited in the client for a slot (at most 4 in flight): p50 5.6 s, max 9.1 s".
std::string waited_text(const SummaryRow& r) {
  const RateFigures& f = *r.rate;
  // Dereferences waited, so the caller must have checked it; row_note calls this only for a count
  // above 0.
  return fixed(f.waited, 0) + (*f.waited == 1 ? " request" : " requests") +
         " waited in the client for a slot (at most " + std::to_string(r.concurrency) +
         " in flight): p50 " + span_text(f.queue_wait_p50_ms) + ", max " +
         span_text(f.queue_wait_max_ms);
}

}  // namespace

// A row's marks, "; " between them: the client behind its schedule (the rate table only), near
// saturation, events in bursts.
std::string row_note(const SummaryRow& r, bool rate_table) {
  std::string note;
  // Joins the marks, writing the separator only when something is already there, so any subset of
  // marks can appear without a stray "; ".
  const auto add = [&note](std::string_view text) {
    note += (note.empty() ? "" : "; ") + std::string(text);
  };
  // The tests run from left to right, each making the next dereference valid.
  if (rate_table && r.rate && r.rate->waited && *r.rate->waited > 0) add(waited_text(r));
  if (rate_table && r.rate && r.rate->client_behind) {
    add(std::string(kClientBehindText) + (r.rate->host.empty() ? "" : ": " + r.rate->host));
  }
  if (r.near_saturation) add(kNearSaturationText);
  if (r.bursts) add(kBurstsText);
  if (r.prefix_cache_hit_rate && *r.prefix_cache_hit_rate > saved_run::kPrefixCacheNotice) {
    // The rate is stored as a fraction, so 0.62 is written as "62 %".
    add(fixed(*r.prefix_cache_hit_rate * 100.0, 0) + " % " + std::string(saved_run::kPrefixCacheText));
  }
  return note;
}

// The optional columns are settled over all rows before any cell is built, so that each row has
// the same number of cells.
std::string format_table(std::span<const SummaryRow> rows) {
  const auto any = [rows](auto has) { return std::any_of(rows.begin(), rows.end(), has); };
  const bool rates = any([](const SummaryRow& r) { return r.rate.has_value(); });
  const bool prompts = any([](const SummaryRow& r) {
    // One row with a prompt figure opens both prompt columns for the whole table; rows without one
    // show "-" there.
    return r.values[Figure::PromptTps].has_value() || r.values[Figure::PromptOutputTps].has_value();
  });
  std::vector<std::vector<std::string>> body;
  std::vector<std::string> notes;
  for (const SummaryRow& r : rows) {
    body.push_back(cells(r, prompts));
    notes.push_back(row_note(r, false));
  }
  return layout(table_columns(rates, prompts), body, notes);
}

std::string format_workload_table(std::span<const SummaryRow> rows) {
  // The longest conversation among the rows sets the number of turn columns. With none it stays 0
  // and the table has its six fixed columns.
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
  // Runs only after titles is complete: a later push_back could reallocate the vector and leave
  // the c_str pointers dangling. Only column 0, the phase, is left-aligned.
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
      // Fills up a row with fewer turns than the longest one. With rows of 3 and 5 turns there are
      // 11 columns, and the first row ends in two "-" cells, which keeps layout's indexing within
      // the row.
      if (t >= w.turns.size()) {
        cells.emplace_back("-");
        continue;
      }
      // A cell pairs the time with the mean prompt size of that turn, as in "41.2 (512)".
      cells.push_back(latency(w.turns[t].ttft_p50_ms) + " (" +
                      fixed(w.turns[t].prompt_tokens_mean, 0) + ")");
    }
    body.push_back(std::move(cells));
  }
  return layout(columns, body, std::vector<std::string>(body.size()));
}

namespace {

// A time to first answer; none: no completed reply reached one.
std::string answer_cell(std::optional<double> ms) {
  return ms ? latency(ms) : std::string(saved_run::kNoAnswerText);
}

}  // namespace

std::string format_answer_table(std::span<const SummaryRow> rows) {
  std::vector<std::vector<std::string>> body;
  for (const SummaryRow& r : rows) {
    if (!r.answer) continue;
    // Matches what load_cell writes, so a point carries the same load in this table and in the
    // main one.
    const std::string conc = r.rate ? fixed(r.rate->offered_rps, 2) + "/s" : std::to_string(r.concurrency);
    body.push_back({r.phase, conc, latency(r.values[Figure::TtftP50]), latency(r.values[Figure::TtftP99]),
                    answer_cell(r.answer->ttfa_p50_ms), answer_cell(r.answer->ttfa_p99_ms),
                    fixed(r.answer->reasoning_tokens_mean, 1)});
  }
  return layout(kAnswerColumns, body, std::vector<std::string>(body.size()));
}

// The order of the pushes is the order on screen. The headline and SLO lines depend on the kind of
// run; the warnings and status lines are written for both kinds, even with a null result.
std::vector<std::string> headline_lines(std::optional<std::string_view> objective,
                                        const Json* result, std::string_view status,
                                        HeadlineSource source, std::span<const SummaryRow> rows) {
  std::vector<std::string> lines;
  if (source.from_points) {
    lines.push_back("The run ended before its result line: the figures below come from the "
                    "points it measured.");
  }
  // One row with rate figures is enough, whatever the objective says, because the closed-loop
  // headlines read other columns of the result.
  const bool rate_run =
      objective == "rate" ||
      std::any_of(rows.begin(), rows.end(), [](const SummaryRow& r) { return r.rate.has_value(); });
  if (rate_run) {
    // Worked out once and passed to both lines, so the headline and the SLO line rest on the same
    // verdict.
    const ladder::RateEdge edge = rows_edge(rows);
    lines.push_back(rate_primary_line("Headline (objective rate): ", edge, result));
    lines.push_back(rate_slo_line(edge, result));
  } else {
    lines.push_back(primary_line(objective, result, source.c1_bursts));
    lines.push_back(slo_line(result));
    // Serving's headline is the goodput; the other objectives show it on a line of its own.
    if (objective != "serving" && result != nullptr) {
      lines.push_back("Goodput within the SLO: " + goodput_text(result));
    }
  }
  // The line is left out altogether when the column is missing, where most other figures would
  // show "-".
  if (const auto kv = column(result, "kv_capacity")) {
    lines.push_back("KV cache capacity: " + fixed(kv, 1) +
                    " sequences at the model's maximum length");
  }
  lines.push_back(warnings_line(result));
  // A workload of the user's own is named; the bench-v2 corpus goes without saying.
  if (result != nullptr && result->contains("bench_version") &&
      (*result)["bench_version"].is_string()) {
    const std::string& version = (*result)["bench_version"].get_ref<const std::string&>();
    // A prefix test, so a version that begins with the suite's name and goes on still counts as
    // the suite's corpus and is not named.
    if (!version.starts_with(suite::v2::kSuite)) lines.push_back("Workload: " + version);
  }
  lines.push_back(status_line(result, status));
  return lines;
}

std::string format_summary(std::span<const SummaryRow> rows,
                           std::optional<std::string_view> objective, const Json* result,
                           std::string_view status, HeadlineSource source,
                           std::span<const engine_metrics::PointFigures> engine) {
  // The rate, workload and answer tables print a header and rule even for no rows, so these flags
  // decide whether they are called. The sessions, failure and engine sections are tested by their
  // empty text instead.
  bool any_rate = false;
  bool any_workload = false;
  bool any_answer = false;
  for (const SummaryRow& r : rows) {
    any_workload = any_workload || r.workload.has_value();
    any_answer = any_answer || r.answer.has_value();
    any_rate = any_rate || r.rate.has_value();
  }
  // Every point's throughput and latencies in one table; a rate point's schedule view after it.
  std::string text;
  // With no rows the flags stay false and the sections built from rows add nothing, so this line
  // is followed by the engine table, if any, and the headline.
  if (rows.empty()) text = "No point was measured.\n";
  if (!rows.empty()) text += format_table(rows);
  if (any_rate) text += "\n" + format_rate_table(rows);
  if (any_workload) text += "\n" + format_workload_table(rows);
  if (const std::string table = format_sessions_table(rows); !table.empty()) text += "\n" + table;
  if (any_answer) text += "\n" + format_answer_table(rows);
  if (const std::string tails = format_failure_tails(rows); !tails.empty()) text += "\n" + tails;
  // Built from the engine figures and not from rows, so it can appear even when no point was
  // measured.
  if (const std::string table = format_engine_table(engine); !table.empty()) text += "\n" + table;
  // Sets a blank line between the last table, which ends in a newline, and the headline.
  text += "\n";
  for (const std::string& line : headline_lines(objective, result, status, source, rows)) {
    text += line + "\n";
  }
  return text;
}

}  // namespace tavrin::terminal
