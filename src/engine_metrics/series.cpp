// Series from successive reads, several endpoints taken together, and the saved line.
#include <algorithm>
#include <cmath>

#include "engine_metrics/engine_metrics.h"

namespace tavrin::engine_metrics {

namespace {

using Q = Quantity;
using S = Series;
using jsonval::Json;

// Times keep microseconds; series and raw values are saved as the arithmetic gave them, to six
// decimals.
constexpr int kTimeDecimals = 3;
constexpr int kValueDecimals = 6;

// The enum type picks the overload, so a Quantity cannot index the series array by mistake, nor a
// Series the quantities.
std::optional<double>& at(std::array<std::optional<double>, kQuantities>& a, Q q) {
  return a[static_cast<std::size_t>(q)];
}
const std::optional<double>& at(const std::array<std::optional<double>, kQuantities>& a, Q q) {
  return a[static_cast<std::size_t>(q)];
}
std::optional<double>& at(std::array<std::optional<double>, kSeries>& a, S s) {
  return a[static_cast<std::size_t>(s)];
}

// Prompt tokens looked up in the prefix cache over an interval: the engine's own count, else
// its hits and misses together.
std::optional<double> queries_of(const Derived& d) {
  // The engine's own count wins. Without it, 30 hits and 70 misses make 100 lookups; one of the
  // two alone gives none, since the total would be too small.
  if (const auto& q = at(d.growth, Q::PrefixQueries)) return q;
  const auto& hits = at(d.growth, Q::PrefixHits);
  const auto& misses = at(d.growth, Q::PrefixMisses);
  if (hits && misses) return *hits + *misses;
  return std::nullopt;
}

// What arithmetic on finite values made of them, or none when it left the doubles (a sum or a
// difference beyond the largest, a quotient over a tiny interval): dropped, never shown as "inf".
std::optional<double> finite(double v) {
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::optional<double> ratio(std::optional<double> num, std::optional<double> den) {
  // A zero denominator means nothing happened to measure, such as no lookups in the interval, so
  // the result is none rather than 0.
  if (!num || !den || *den <= 0) return std::nullopt;
  return finite(*num / *den);
}

template <std::size_t N>
void drop_infinite(std::array<std::optional<double>, N>& values) {
  for (auto& v : values) {
    if (v) v = finite(*v);
  }
}

// The family that gave a quantity to a reading (the first row of the table present).
std::string_view family_of(const Reading& r, Q q) {
  // One quantity may have several rows, so the order of the table decides which name is reported.
  for (const Family& f : families()) {
    if (f.quantity == q && r.raw.contains(f.name)) return f.name;
  }
  return {};
}

void add_to(std::optional<double>& sum, const std::optional<double>& v) {
  // The sum stays empty until a first value arrives, which keeps "nobody reported it" apart from a
  // total of 0.
  if (v) sum = sum.value_or(0.0) + *v;
}

}  // namespace

// Tells several engines behind one address from one that restarted, and returns the reason or an
// empty string. It compares with the state of the read before, so next() calls it ahead of its
// updates.
std::string Tracker::replicas_sign(const Reading& reading, bool went_down) const {
  if (reading.start_time && last_start_ && *reading.start_time != *last_start_) {
    // A restarted engine is a newer process, its counters started again.
    if (*reading.start_time < *last_start_) return "process_start_time_seconds went back";
    if (!went_down) return "process_start_time_seconds changed with no counter going down";
    return {};
  }
  // Without a start time, one fall passes for a restart and a later one counts as the sign of
  // replicas.
  if (went_down && went_down_before_ && !reading.start_time) return "counters went down twice";
  return {};
}

// Turns one reading into series by comparing it with the one before. Call it once per good read,
// in time order, as it replaces the remembered reading at the end.
Derived Tracker::next(double t_ms, const Reading& reading) {
  Derived d;
  // These levels are taken as they stand, so even the first read, with nothing to compare, has
  // them.
  at(d.series, S::Running) = at(reading.quantities, Q::Running);
  at(d.series, S::Waiting) = at(reading.quantities, Q::Waiting);
  at(d.series, S::KvUsage) = at(reading.quantities, Q::KvUsage);
  if (last_t_ms_ && !replicas_) {
    bool down = false;
    for (std::size_t k = 0; k < kQuantities; ++k) {
      const auto& now = reading.quantities[k];
      const auto& before = last_[k];
      down = down || (is_counter(static_cast<Q>(k)) && now && before && *now < *before);
    }
    d.replicas_sign = replicas_sign(reading, down);
    // Once set it stays set, because the block is skipped from then on; the sign itself is given
    // with the one read that showed it.
    replicas_ = !d.replicas_sign.empty();
    // Must follow replicas_sign, or the first fall would already count as the second.
    went_down_before_ = went_down_before_ || down;
  }
  d.replicas = replicas_;
  // Tested again because the block above may just have set replicas_; growth between two different
  // engines would mean nothing.
  if (last_t_ms_ && !replicas_) {
    d.interval_s = (t_ms - *last_t_ms_) / 1000.0;
    for (std::size_t k = 0; k < kQuantities; ++k) {
      const auto q = static_cast<Q>(k);
      const auto& now = reading.quantities[k];
      const auto& before = last_[k];
      if (!is_counter(q) || !now || !before) continue;
      // An unchanged counter grew by 0, a real figure. One that fell gets no growth at all, so no
      // negative rate comes of it.
      if (*now >= *before) {
        d.growth[k] = finite(*now - *before);
        continue;
      }
      const std::string name(family_of(reading, q));
      // One family can feed two quantities, as llamacpp:prompt_tokens_total does for PrefixMisses
      // and PromptTokens; its name is listed once.
      if (std::find(d.went_down.begin(), d.went_down.end(), name) == d.went_down.end()) {
        d.went_down.push_back(name);
      }
    }
    const std::optional<double> seconds =
        d.interval_s > 0 ? std::optional<double>(d.interval_s) : std::nullopt;
    at(d.series, S::PreemptionsPerS) = ratio(at(d.growth, Q::Preemptions), seconds);
    at(d.series, S::PromptTokensPerS) = ratio(at(d.growth, Q::PromptTokens), seconds);
    at(d.series, S::GenerationTokensPerS) = ratio(at(d.growth, Q::GenerationTokens), seconds);
    at(d.series, S::PrefixHitRate) = ratio(at(d.growth, Q::PrefixHits), queries_of(d));
  }
  // Falls back to the rate the engine itself reports, on a first read, with replicas, or when no
  // lookups were counted.
  if (!at(d.series, S::PrefixHitRate)) {
    at(d.series, S::PrefixHitRate) = at(reading.quantities, Q::PrefixHitRate);
  }
  last_t_ms_ = t_ms;
  // Replaced whole: a counter absent from this reading has no earlier value next time, so it gives
  // no growth then.
  last_ = reading.quantities;
  if (reading.start_time) last_start_ = reading.start_time;
  return d;
}

// Takes a round's endpoints as one: counts and rates are summed, KV usage is averaged, and the hit
// rate is worked out from pooled lookups. The signs of replicas and restarts stay with each
// endpoint's own line.
Derived combine(std::span<const Derived> each) {
  Derived out;
  std::optional<double> kv_sum, own_rate_sum, hits, queries;
  std::size_t kv_n = 0, own_rate_n = 0;
  for (const Derived& d : each) {
    for (S s : {S::Running, S::Waiting, S::PreemptionsPerS, S::PromptTokensPerS,
                S::GenerationTokensPerS}) {
      add_to(at(out.series, s), d.series[static_cast<std::size_t>(s)]);
    }
    for (std::size_t k = 0; k < kQuantities; ++k) add_to(out.growth[k], d.growth[k]);
    if (const auto& kv = d.series[static_cast<std::size_t>(S::KvUsage)]) {
      add_to(kv_sum, kv);
      ++kv_n;
    }
    const auto q = queries_of(d);
    // Endpoints with counts are pooled, so busy ones weigh more: 90 of 100 and 0 of 300 give 90 /
    // 400 = 0.225, not the 0.45 of averaged rates.
    if (at(d.growth, Q::PrefixHits) && q) {
      add_to(hits, at(d.growth, Q::PrefixHits));
      add_to(queries, q);
    } else if (const auto& rate = d.series[static_cast<std::size_t>(S::PrefixHitRate)]) {
      add_to(own_rate_sum, rate);
      ++own_rate_n;
    }
    out.interval_s = std::max(out.interval_s, d.interval_s);
  }
  drop_infinite(out.series);
  drop_infinite(out.growth);
  // Checked before dividing, as an infinite sum would stay infinite as a mean.
  if (kv_sum) kv_sum = finite(*kv_sum);
  if (own_rate_sum) own_rate_sum = finite(*own_rate_sum);
  if (hits) hits = finite(*hits);
  if (queries) queries = finite(*queries);
  if (kv_n > 0 && kv_sum) at(out.series, S::KvUsage) = *kv_sum / static_cast<double>(kv_n);
  at(out.series, S::PrefixHitRate) = ratio(hits, queries);
  // Reported rates are averaged as a fallback, when the pooled counts give no rate; the two kinds
  // are not mixed.
  if (!at(out.series, S::PrefixHitRate) && own_rate_n > 0 && own_rate_sum) {
    at(out.series, S::PrefixHitRate) = *own_rate_sum / static_cast<double>(own_rate_n);
  }
  return out;
}

Json record(double t_ms, const Place& place, std::string_view url, const Derived& d,
            const std::map<std::string, double, std::less<>>* raw) {
  Json line = Json::object();
  line["t_ms"] = jsonval::round_to(t_ms, kTimeDecimals);
  line["phase"] = place.phase;
  // Optional parts are left out of the line rather than written as null, here and for the series
  // below.
  if (place.concurrency) line["concurrency"] = *place.concurrency;
  if (place.rate) line["rate"] = *place.rate;
  line["url"] = std::string(url);
  if (d.replicas) line["replicas"] = true;
  for (std::size_t s = 0; s < kSeries; ++s) {
    if (d.series[s]) {
      line[std::string(series_name(static_cast<S>(s)))] =
          jsonval::round_to(*d.series[s], kValueDecimals);
    }
  }
  // The line for all endpoints together passes null, having no single text behind it.
  if (raw != nullptr) {
    Json values = Json::object();
    for (const auto& [name, value] : *raw) values[name] = jsonval::round_to(value, kValueDecimals);
    line["raw"] = std::move(values);
  }
  return line;
}

void PointFigures::add(const Derived& d) {
  // A read with no series at all is not counted, so it does not use up the point's first read
  // either.
  if (std::none_of(d.series.begin(), d.series.end(), [](const auto& v) { return v.has_value(); })) {
    return;
  }
  // Growth in a point's first read reaches back to a read before the point began, so below it
  // counts as 0. The figure is still set, so a point without preemptions shows 0, not none.
  const bool first = reads == 0;
  ++reads;
  if (const auto& w = d.series[static_cast<std::size_t>(S::Waiting)]) {
    // A running mean: a sum of huge values would leave the doubles.
    ++waiting_reads_;
    const double mean = waiting_mean.value_or(0.0);
    // Waiting counts of 2 then 4 give 2, then 2 + (4 - 2) / 2 = 3. The divisor is waiting_reads_,
    // not reads, as some reads may lack the figure.
    waiting_mean = mean + (*w - mean) / static_cast<double>(waiting_reads_);
    waiting_peak = std::max(waiting_peak.value_or(*w), *w);
  }
  if (const auto& kv = d.series[static_cast<std::size_t>(S::KvUsage)]) {
    kv_usage_peak = std::max(kv_usage_peak.value_or(*kv), *kv);
  }
  if (const auto& grew = at(d.growth, Q::Preemptions)) {
    preemptions = finite(preemptions.value_or(0.0) + (first ? 0.0 : *grew));
  }
  const auto& hits = at(d.growth, Q::PrefixHits);
  const auto queries = queries_of(d);
  if (hits && queries) {
    prefix_hits = prefix_hits.value_or(0.0) + (first ? 0.0 : *hits);
    prefix_queries = prefix_queries.value_or(0.0) + (first ? 0.0 : *queries);
  }
}

std::optional<double> PointFigures::prefix_hit_rate() const {
  // Divides the point's summed hits by its summed lookups, so a read with few lookups weighs
  // little; none when nothing was looked up.
  return ratio(prefix_hits, prefix_queries);
}

}  // namespace tavrin::engine_metrics
