// The summary a person reads on a terminal when a run ends: a table of the measured points and
// the headline figures, in plain text that can be pasted anywhere. Pure formatting over the
// protocol lines the run wrote and the statistics behind its point lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_metrics/engine_metrics.h"
#include "figures/figures.h"
#include "jsonval/jsonval.h"
#include "saved_run/format.h"

namespace tavrin::terminal {

using saved_run::kClientBehindText;
using saved_run::kNearSaturation;
using saved_run::kNearSaturationText;
using saved_run::kBursts;
using saved_run::kBurstsText;

// The open-loop figures of a rate point. Latencies in ms, rates per second.
struct RateFigures {
  std::optional<double> offered_rps, achieved_rps;
  std::optional<double> scheduled_rps;  // the drawn schedule's own rate
  std::optional<double> spread_rps;     // that rate's own spread ("schedule_spread_rps")
  std::optional<double> waited;
  std::optional<double> send_lag_p50_ms, send_lag_p99_ms;
  std::optional<double> queue_wait_p50_ms, queue_wait_max_ms;  // waits for a slot
  std::optional<double> ttft_schedule_p50_ms, ttft_schedule_p99_ms;
  std::optional<double> e2e_schedule_p99_ms;
  bool client_behind = false;
  std::optional<bool> slo_met;  // ladder::rate_slo_holds_at; none when not judged
  std::string host;             // ladder::host_text of its "host"; empty when unknown
};

// The figures of a workload of the user's own at one point: the prompt lengths it asked for
// against the engine's own counts (error in percent of the asked length), and its chats' time to
// first token by turn with the engine's prompt count (which grows as a conversation does).
struct WorkloadFigures {
  std::optional<double> asked_mean, counted_mean, error_pct_mean, error_pct_max;
  struct Turn {
    std::optional<double> ttft_p50_ms, prompt_tokens_mean;
  };
  std::vector<Turn> turns;  // turn 1 first; empty without multi-turn chats
};

// A point of conversations (the statistics' "sessions"): sessions and user turns completed, TTFT
// of the first requests against the later ones, the pauses apart and the agent's turn time.
struct SessionFigures {
  std::optional<double> sessions, sessions_completed, turns_completed, think_ms_total;
  std::optional<double> ttft_first_p50_ms, ttft_later_p50_ms, ttft_later_p99_ms;
  std::optional<double> agent_turn_p50_ms, agent_turn_p99_ms;
};
// The figures of a point's statistics; none without "sessions".
std::optional<SessionFigures> session_figures(const jsonval::Json& stats);

// A reasoning model's or an agent's point: the answer apart from the thinking. Latencies in ms.
struct AnswerFigures {
  std::optional<double> ttfa_p50_ms, ttfa_p99_ms;  // time to first answer (or tool call)
  std::optional<double> reasoning_tokens_mean;     // per completed request
};

// A point's p99 latencies with each failed request counted as slower than any success, in ms;
// `*_failed`: the p99 falls among the failures (no finite figure).
struct FailureTails {
  std::optional<double> ttft_p99_ms, e2e_p99_ms;
  bool ttft_failed = false, e2e_failed = false;
};

// One measured point as the table shows it. Latencies in ms, rates per second.
struct SummaryRow {
  std::string phase;  // the point line's phase
  std::uint32_t concurrency = 0;
  std::optional<double> ok;      // completed requests
  std::optional<double> failed;  // requests with a failure reason
  // Its figures (figures.h): the rates (prompt tokens per second only for a workload of the
  // user's own), and the TTFT, ITL, TPOT p99 and end-to-end p50 and p99.
  figures::Values values;
  bool near_saturation = false;
  std::optional<RateFigures> rate;  // present for the points of an open-loop run
  bool bursts = false;  // its events arrived in bursts: its ITL describes the bursts
  // Present when the point's statistics carry "input_tokens" or "turns".
  std::optional<WorkloadFigures> workload;
  // Present when they carry "sessions".
  std::optional<SessionFigures> sessions;
  // Present when the point's replies carried reasoning or tool calls ("p99_ttfa_ms").
  std::optional<AnswerFigures> answer;
  // Present when the point's requests were at hand (the run's own summary).
  std::optional<FailureTails> failure_tails;
  // The share of prompt tokens the engine served from its prefix cache, on prompts meant to
  // share no beginning ("prefix_cache_hit_rate"); above saved_run::kPrefixCacheNotice the row
  // says so.
  std::optional<double> prefix_cache_hit_rate;
};

// The row of a point line's phase and concurrency, from the point's statistics object (the
// keys of the point statistics), the client's busiest-loop share and the point's burst share
// (generator::burst_share). Statistics with "offered_rps" (an open-loop point) give the row its
// rate figures.
SummaryRow summary_row(std::string_view phase, std::uint32_t concurrency,
                       const jsonval::Json& stats, double client_busy,
                       std::optional<double> burst_share = std::nullopt);

// The workload table of the rows that have workload figures: phase, concurrency, the prompt
// lengths asked and counted with the error, then "TTFT p50 (prompt tokens)" by turn.
std::string format_workload_table(std::span<const SummaryRow> rows);
// The conversations' table: one row per point with session figures.
std::string format_sessions_table(std::span<const SummaryRow> rows);

// The answer table of the rows that have answer figures: phase, concurrency, time to first
// token and to first answer (p50, p99), and the reasoning tokens per request.
std::string format_answer_table(std::span<const SummaryRow> rows);

// The table: a header, a rule, one line per row (a rate row's concurrency is its offered rate,
// "5.00/s"): completed and failed requests, requests and output tokens per second (then the
// prompt tokens per second, alone and with the output tokens, when a row has them), TTFT, ITL,
// TPOT p99, E2E p50 and goodput; "-" for an absent value; a near-saturation row ends with
// kNearSaturationText, a row whose events arrived in bursts with kBurstsText.
std::string format_table(std::span<const SummaryRow> rows);

// Where the headline's figures come from.
struct HeadlineSource {
  // The run ended before its result line: `result` holds only "columns" computed from the
  // points it measured (saved_run::columns_from_points).
  bool from_points = false;
  // The concurrency-1 point's events arrived in bursts: its ITL figures are marked.
  bool c1_bursts = false;
};

// The headline lines: the objective's primary figure in words with its unit, the service-level
// verdict with c_slo_max, the KV-cache capacity when it was read, the environment warnings and
// the status. `result` is the result line (or the columns of the measured points, see
// HeadlineSource), or null when there is neither; `objective` is the job's; `status` the run's
// status ("ok", ..., "failed", "interrupted"). On a rate run (objective "rate", or rows with
// rate figures) the primary figure and the verdict read the rate rows, repeats left out:
// where the SLO edge lies against the rates tried (ladder::rate_edge).
std::vector<std::string> headline_lines(std::optional<std::string_view> objective,
                                        const jsonval::Json* result, std::string_view status,
                                        HeadlineSource source = {},
                                        std::span<const SummaryRow> rows = {});

// The rate table of open-loop rows: offered, scheduled and achieved rate, waits, send lag, and
// TTFT from the send and from the schedule. A row whose requests waited in the client for a slot
// says how many, below which bound and how long; a client-behind row ends with kClientBehindText and
// what its machine was doing; a row whose schedule's own spread is larger than the step to the
// nearest other rate (repeats left out) ends with ladder::step_warning_text.
std::string format_rate_table(std::span<const SummaryRow> rows);

// When a row with failure tails failed a request: a heading line, then one line per such row
// with its failed count and its TTFT and end-to-end p99, failures counted, beside the usual
// ones. Empty otherwise.
std::string format_failure_tails(std::span<const SummaryRow> rows);
// The engine table: what the engine's own metrics said at each point that has reads (phase,
// concurrency or rate, requests waiting mean and peak, peak KV-cache usage in percent,
// preemptions counted between its reads); "-" for what the engine does not expose. Empty when
// no point has a read.
std::string format_engine_table(std::span<const engine_metrics::PointFigures> points);

// Table, a blank line, then the headline; every line ends with a newline. Open-loop rows are in
// the table too, and their schedule view in a rate table after it; the engine table of `engine` (when any point has
// a read) comes last before the headline.
std::string format_summary(std::span<const SummaryRow> rows,
                           std::optional<std::string_view> objective, const jsonval::Json* result,
                           std::string_view status, HeadlineSource source = {},
                           std::span<const engine_metrics::PointFigures> engine = {});

}  // namespace tavrin::terminal
