// The point figures of a workload of the user's own: input lengths against the engine's
// counts, and time to first token by turn.

#include <cmath>
#include <map>
#include <set>

#include "workload/workload.h"

namespace tavrin::workload {

namespace {

using jsonval::Json;
using jsonval::opt_num;
using jsonval::round_opt;

// Compares the length each first-turn request asked for with the engine's count. The mean error
// keeps its sign while the maximum is of absolute values: 1020 and 970 counted for 1000 asked give
// +2 and -3 percent, so a mean of -0.5 and a maximum of 3.
Json input_tokens(std::span<const generator::PreparedRequest> requests,
                  const generator::PointRun& run) {
  std::vector<double> asked;
  std::vector<double> counted;
  std::vector<double> errors;
  double worst = 0;
  // A sample and its origin share an index, so the walk stops at the shorter of the two lists.
  for (std::size_t i = 0; i < run.samples.size() && i < run.origins.size(); ++i) {
    const generator::SampleOrigin& o = run.origins[i];
    const std::optional<std::uint32_t>& got = run.samples[i].prompt_tokens;
    if (o.turn != 0 || o.request >= requests.size() || !got) continue;
    const double want = requests[o.request].input_tokens;
    // The error is a percentage of `want`, so a request with no asked length is left out rather
    // than divided by zero.
    if (!(want > 0)) continue;
    const double error = (*got - want) / want * 100.0;
    asked.push_back(want);
    counted.push_back(*got);
    errors.push_back(error);
    worst = std::max(worst, std::fabs(error));
  }
  // Null tells point_figures to omit the section.
  if (errors.empty()) return nullptr;
  return Json{{"asked_mean", opt_num(round_opt(jsonval::mean(asked), 2))},
              {"counted_mean", opt_num(round_opt(jsonval::mean(counted), 2))},
              {"error_pct_max", jsonval::round_to(worst, 2)},
              {"error_pct_mean", opt_num(round_opt(jsonval::mean(errors), 2))},
              {"requests", errors.size()}};
}

// Groups the samples by turn index. The map is ordered, so the rows come out by ascending turn.
Json turns(const generator::PointRun& run) {
  struct Turn {
    std::size_t requests = 0;
    std::size_t completed = 0;
    std::vector<double> ttft;
    std::vector<double> prompt_tokens;
  };
  std::map<std::uint32_t, Turn> by_turn;
  for (std::size_t i = 0; i < run.samples.size() && i < run.origins.size(); ++i) {
    const stream::RequestSample& s = run.samples[i];
    Turn& t = by_turn[run.origins[i].turn];
    ++t.requests;
    if (s.completed) ++t.completed;
    // Times to first token come from completed requests alone, but the prompt counts below are
    // taken from failed ones too when the engine reported them.
    if (s.completed && s.ttft_ms) t.ttft.push_back(*s.ttft_ms);
    if (s.prompt_tokens) t.prompt_tokens.push_back(*s.prompt_tokens);
  }
  Json out = Json::array();
  for (const auto& [index, t] : by_turn) {
    out.push_back({{"completed", t.completed},
                   {"prompt_tokens_mean", opt_num(round_opt(jsonval::mean(t.prompt_tokens), 2))},
                   {"requests", t.requests},
                   {"ttft_mean_ms", opt_num(round_opt(jsonval::mean(t.ttft), 2))},
                   {"ttft_p50_ms", opt_num(round_opt(jsonval::percentile(t.ttft, 50), 2))},
                   {"ttft_p99_ms", opt_num(round_opt(jsonval::percentile(t.ttft, 99), 2))},
                   {"turn", index + 1}});
  }
  return out;
}

// A user turn is done when every request of it (its tool rounds too) completed; a session when
// all its planned user turns are done.
Json sessions(std::span<const generator::PreparedRequest> requests,
              const generator::PointRun& run) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> user_turns;  // (request, turn): done
  std::vector<double> first_ttft;
  std::vector<double> later_ttft;
  std::vector<double> agent;
  std::vector<double> think;
  for (std::size_t i = 0; i < run.samples.size() && i < run.origins.size(); ++i) {
    const stream::RequestSample& s = run.samples[i];
    const generator::SampleOrigin& o = run.origins[i];
    // try_emplace sets true only for the first sample of a (request, turn) pair and otherwise
    // returns the existing entry, so one failure sticks: rounds completed, failed, completed end
    // as not done.
    const auto [at, fresh] = user_turns.try_emplace({o.request, o.turn}, true);
    at->second = at->second && s.completed;
    // Only round 0 of turn 0 counts as first; a tool round within the opening turn goes with the
    // later ones.
    if (s.completed && s.ttft_ms) {
      (o.turn == 0 && o.round == 0 ? first_ttft : later_ttft).push_back(*s.ttft_ms);
    }
    if (o.agent_turn_ms) agent.push_back(*o.agent_turn_ms);
    if (o.think_ms) think.push_back(*o.think_ms);
  }
  // Counts done turns per request. A request without one gets no entry and so cannot count as
  // completed.
  std::map<std::uint32_t, std::size_t> done_turns;
  std::size_t turns_completed = 0;
  for (const auto& [key, done] : user_turns) {
    if (!done) continue;
    ++done_turns[key.first];
    ++turns_completed;
  }
  std::size_t sessions_completed = 0;
  for (const auto& [request, done] : done_turns) {
    if (request >= requests.size()) continue;
    const auto& later = requests[request].later_turns;
    // The opening turn is the 1, so a request with three later turns needs four done. A planned
    // turn that was never sent has no sample, which leaves the count short and the session
    // incomplete.
    if (done == 1 + (later ? later->later.size() : 0)) ++sessions_completed;
  }
  double think_total = 0;
  for (double ms : think) think_total += ms;
  const auto pct = [](const std::vector<double>& v, double p) {
    return opt_num(round_opt(jsonval::percentile(v, p), 2));
  };
  Json out = {{"sessions", requests.size()},
              {"sessions_completed", sessions_completed},
              {"turns_completed", turns_completed},
              {"think_ms_total", jsonval::round_to(think_total, 2)},
              {"think_ms_mean", opt_num(round_opt(jsonval::mean(think), 2))},
              {"ttft_first_p50_ms", pct(first_ttft, 50)},
              {"ttft_first_p99_ms", pct(first_ttft, 99)},
              {"ttft_later_p50_ms", pct(later_ttft, 50)},
              {"ttft_later_p99_ms", pct(later_ttft, 99)}};
  // The agent keys appear only when at least one sample carried an agent turn time; otherwise they
  // are absent, not null.
  if (!agent.empty()) {
    out["agent_turns"] = agent.size();
    out["agent_turn_p50_ms"] = pct(agent, 50);
    out["agent_turn_p99_ms"] = pct(agent, 99);
  }
  return out;
}

}  // namespace

// Builds an object whose sections depend on the workload: a single request with later turns brings
// in "turns", and a single one with a nonzero session brings in "sessions". Both then cover all
// samples of the run, not just those of the requests that triggered them.
Json point_figures(std::span<const generator::PreparedRequest> requests,
                   const generator::PointRun& run) {
  Json out = Json::object();
  // Kept in a local so that a null result adds no key.
  Json lengths = input_tokens(requests, run);
  if (!lengths.is_null()) out["input_tokens"] = std::move(lengths);
  bool chats = false;
  for (const generator::PreparedRequest& r : requests) chats = chats || r.later_turns != nullptr;
  if (chats) out["turns"] = turns(run);
  bool sessioned = false;
  for (const generator::PreparedRequest& r : requests) sessioned = sessioned || r.session != 0;
  if (sessioned) out["sessions"] = sessions(requests, run);
  return out;
}

}  // namespace tavrin::workload
