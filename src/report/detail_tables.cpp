// The detail tables of a workload of the user's own and of replies with reasoning or tool calls.
#include <algorithm>

#include "report/page.h"
#include "report/tables.h"

namespace tavrin::report {

namespace {

using figures::Figure;
constexpr std::string_view kAbsent = "\u2014";

// The figures of the answer table.
constexpr Figure kAnswerFigures[] = {Figure::TtftP50, Figure::TtftP99, Figure::TtfaP50,
                                     Figure::TtfaP99, Figure::ReasoningTokensMean};

// The engine's prompt tokens per second, alone and with the output tokens.
constexpr Figure kPromptFigures[] = {Figure::PromptTps, Figure::PromptOutputTps};

}  // namespace

// The prompt lengths asked against the engine's counts, and the chats' time to first token by
// turn with the engine's prompt count, for the points of a workload of the user's own.
void append_workload_table(std::string& html, const RunRecord& run) {
  std::size_t turns = 0;
  for (const auto& p : run.points) {
    if (p.turns.is_array()) turns = std::max(turns, p.turns.size());
  }
  html +=
      "<p class=\"note\">The workload's prompt lengths, asked and as the engine counted them "
      "(its usage.prompt_tokens), and the chats' median time to first token by turn with the "
      "engine's mean prompt tokens in brackets: a later turn whose time stays flat while its "
      "prompt grows is the engine reusing its cached prefix.</p>\n"
      "<table class=\"detail\"><thead><tr><th>#</th><th>phase</th><th>concurrency</th>"
      "<th>prompt tokens asked</th><th>counted</th><th>error mean %</th><th>error max %</th>" +
      figure_heads(kPromptFigures);
  for (std::size_t t = 1; t <= turns; ++t) {
    html += "<th>turn " + std::to_string(t) + " TTFT p50 ms (tokens)</th>";
  }
  html += "</tr></thead><tbody>\n";
  for (const auto& p : run.points) {
    if (!p.has_workload_figures()) continue;
    html += "<tr><td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" +
            escape_html(p.phase) + "</td><td>" + std::to_string(p.concurrency) + "</td>";
    for (const char* key : {"asked_mean", "counted_mean", "error_pct_mean", "error_pct_max"}) {
      html += "<td>" + format_figure(jsonval::num(p.input_tokens, key)) + "</td>";
    }
    for (Figure f : kPromptFigures) html += "<td>" + format_figure(p.figure(f)) + "</td>";
    for (std::size_t t = 0; t < turns; ++t) {
      if (!p.turns.is_array() || t >= p.turns.size()) {
        html += "<td>" + std::string(kAbsent) + "</td>";
        continue;
      }
      const jsonval::Json& turn = p.turns[t];
      html += "<td>" + format_figure(jsonval::num(turn, "ttft_p50_ms")) + " (" +
              format_figure(jsonval::num(turn, "prompt_tokens_mean")) + ")</td>";
    }
    html += "</tr>\n";
  }
  html += "</tbody></table>\n";
}

// Time to first token against time to first answer, for the points whose replies carried
// reasoning or tool calls.
void append_answer_table(std::string& html, const RunRecord& run) {
  html +=
      "<p class=\"note\">Replies with reasoning or tool calls: the first token is the first "
      "output of any kind (what a user waits for before anything streams); the first answer is "
      "the first answer text or tool call, after the thinking (\"" + std::string(saved_run::kNoAnswerText) +
      "\": no completed reply got that far). The SLO judges the first token.</p>\n<table class=\"detail\"><thead><tr><th>#</th><th>phase</th><th>concurrency"
      "</th>" +
      figure_heads(kAnswerFigures) + "</tr></thead><tbody>\n";
  for (const auto& p : run.points) {
    if (!p.answer_figures) continue;
    html += "<tr><td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" +
            escape_html(p.phase) + "</td><td>" +
            (p.open_loop() ? format_figure(p.values[Figure::OfferedRps]) + "/s" : std::to_string(p.concurrency)) +
            "</td>";
    for (Figure f : kAnswerFigures) {
      const bool answer = figures::info(f).quantity == figures::Quantity::Ttfa;
      html += answer && !p.figure(f) ? "<td class=\"text\">" + escape_html(saved_run::kNoAnswerText) + "</td>"
                                     : "<td>" + format_figure(p.figure(f)) + "</td>";
    }
    html += "</tr>\n";
  }
  html += "</tbody></table>\n";
}

}  // namespace tavrin::report
