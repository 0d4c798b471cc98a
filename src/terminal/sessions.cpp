// The summary's table of conversations: what a person running agent sessions looks at.

#include "terminal/summary.h"
#include "terminal/table.h"

namespace tavrin::terminal {

namespace {

// The cells pushed in format_sessions_table follow this order and number; layout matches them by
// index.
constexpr Column kSessionColumns[] = {
    {"phase", true},           {"conc", false},
    {"sessions done", false},  {"turns done", false},
    {"think s", false},        {"first TTFT p50 ms", false},
    {"later TTFT p50 ms", false}, {"later TTFT p99 ms", false},
    {"agent turn p50 ms", false}, {"agent turn p99 ms", false},
};

}  // namespace

std::optional<SessionFigures> session_figures(const jsonval::Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  const auto it = stats.find("sessions");
  // A point without a sessions object gives none, and format_sessions_table then passes over its
  // row.
  if (it == stats.end() || !it->is_object()) return std::nullopt;
  const jsonval::Json& s = *it;
  SessionFigures f;
  // Each figure is read by itself, so one that is missing shows as "-" in its cell and leaves the
  // others in place.
  f.sessions = jsonval::num(s, "sessions");
  f.sessions_completed = jsonval::num(s, "sessions_completed");
  f.turns_completed = jsonval::num(s, "turns_completed");
  f.think_ms_total = jsonval::num(s, "think_ms_total");
  f.ttft_first_p50_ms = jsonval::num(s, "ttft_first_p50_ms");
  f.ttft_later_p50_ms = jsonval::num(s, "ttft_later_p50_ms");
  f.ttft_later_p99_ms = jsonval::num(s, "ttft_later_p99_ms");
  f.agent_turn_p50_ms = jsonval::num(s, "agent_turn_p50_ms");
  f.agent_turn_p99_ms = jsonval::num(s, "agent_turn_p99_ms");
  return f;
}

std::string format_sessions_table(std::span<const SummaryRow> rows) {
  std::vector<std::vector<std::string>> body;
  for (const SummaryRow& r : rows) {
    if (!r.sessions) continue;
    const SessionFigures& f = *r.sessions;
    // Converts to seconds without losing the difference between missing and zero: 90500 ms prints
    // as "90.5", no value as "-".
    const std::optional<double> think_s =
        f.think_ms_total ? std::optional<double>(*f.think_ms_total / 1000.0) : std::nullopt;
    // The "sessions done" cell holds two counts, completed and total, as in "12 / 16".
    body.push_back({r.phase, std::to_string(r.concurrency),
                    fixed(f.sessions_completed, 0) + " / " + fixed(f.sessions, 0),
                    fixed(f.turns_completed, 0), fixed(think_s, 1), fixed(f.ttft_first_p50_ms, 1),
                    fixed(f.ttft_later_p50_ms, 1), fixed(f.ttft_later_p99_ms, 1),
                    fixed(f.agent_turn_p50_ms, 1), fixed(f.agent_turn_p99_ms, 1)});
  }
  // layout would still print a header and a rule for no rows; the empty text is what lets
  // format_summary leave the section out.
  if (body.empty()) return {};
  // layout reads one note for each body row, so blank ones are passed.
  return layout(kSessionColumns, body, std::vector<std::string>(body.size()));
}

}  // namespace tavrin::terminal
