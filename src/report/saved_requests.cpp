// The statistics of points rebuilt from their saved requests (requests.jsonl), for runs whose
// result line does not describe them: an interrupted run, or the repeats of any run.
#include <algorithm>

#include "generator/point_stats.h"
#include "report/over_time.h"
#include "report/run_data.h"
#include "saved_run/saved_run.h"

namespace tavrin::report {

using figures::Figure;

namespace {

using jsonval::Json;

// Accepts only a number the parser stored as unsigned: -1, 3.5 or "3" gives none, so `add` needs
// just an upper bound check before indexing.
std::optional<std::uint64_t> whole_at(const Json& line, std::string_view key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Works out the point's duration first, because `reduce_point` needs one to turn counts into
// rates, then blanks or overwrites the rates. `p` supplies the planned request count and the
// measured rates.
SavedPointStats point_stats(std::span<const stream::RequestSample> samples, bool reads_known,
                            const PointRecord& p) {
  std::uint64_t tokens = 0;
  for (const auto& s : samples) tokens += s.completed ? s.output_tokens : 0;
  // The requests file keeps no duration; the point line's throughput gives it back.
  const bool rate_known = p.values[Figure::OutputTps] && *p.values[Figure::OutputTps] > 0 && tokens > 0;
  // 12000 completed output tokens at 400 tok/s give 30 s. Without a usable rate 1 s stands in, and
  // the figures that depend on it are blanked below.
  const double duration_s = rate_known ? static_cast<double>(tokens) / *p.values[Figure::OutputTps] : 1.0;
  SavedPointStats out{generator::reduce_point(samples, p.num_prompts, duration_s), {}};
  if (!rate_known) {
    for (const char* key : {"duration_s", "output_throughput", "request_throughput",
                            "total_token_throughput", "request_goodput"}) {
      out.stats[key] = nullptr;
    }
  }
  // The point line's rates are the measured ones; keep them where they were written.
  if (p.values[Figure::OutputTps]) {
    out.stats[std::string(figures::info(figures::Figure::OutputTps).summary)] =
        out.stats["total_token_throughput"] = *p.values[Figure::OutputTps];
  }
  if (p.values[Figure::GoodputRps]) {
    out.stats[std::string(figures::info(figures::Figure::GoodputRps).summary)] = *p.values[Figure::GoodputRps];
  }
  if (reads_known) out.burst_share = generator::burst_share(samples);
  return out;
}

}  // namespace

void for_each_object_line(std::string_view lines, const std::function<void(const Json&)>& each) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view text = lines.substr(0, end);
    // With no newline left, `end` is npos: the rest was taken as the last line and `lines` becomes
    // empty, which ends the loop.
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    // Parsing without exceptions turns a blank or cut-short line into a discarded value, which is
    // no object and is skipped like an array or a number.
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_object()) each(line);
  }
}

void RequestsByPoint::add(const Json& line) {
  const auto index = whole_at(line, "point");
  if (!index || *index >= points_.size()) return;
  Point& p = points_[*index];
  if (auto sample = saved_run::read_request_record(line, &p.reads_known)) {
    p.samples.push_back(std::move(*sample));
  }
  // Independent of the sample above: a line that yields no sample still enters the point's
  // timeline when it has a start.
  if (line.contains("start_ms")) p.timed.push_back(timed_request(line));
}

// Requests and points are matched by position, so `points` must be in the run's order; a position
// without samples stays empty.
std::vector<std::optional<SavedPointStats>> RequestsByPoint::stats(
    std::span<const PointRecord> points) const {
  std::vector<std::optional<SavedPointStats>> out(points.size());
  for (std::size_t i = 0; i < points.size() && i < points_.size(); ++i) {
    const Point& p = points_[i];
    if (!p.samples.empty()) out[i] = point_stats(p.samples, p.reads_known, points[i]);
  }
  return out;
}

void RequestsByPoint::fill_over_time(RunRecord& run) const {
  for (std::size_t i = 0; i < points_.size() && i < run.points.size(); ++i) {
    if (!points_[i].timed.empty()) fill_point_over_time(run.points[i], points_[i].timed);
  }
}

}  // namespace tavrin::report
