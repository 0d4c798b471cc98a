/*
 * Answers questions about load profiles and objectives from two constant tables, and renders the
 * same values, together with the suite's scalars, as one JSON document. Each lookup indexes a
 * table by the enum's ordinal, and name parsing compares its input with the names those lookups
 * return, so a name is spelled in one table row only. The ladder functions stand apart from the
 * tables: one turns a parallelism limit into concurrency levels, the other rearranges those levels
 * so that both extremes come first.
 */
#include "suite/v2/suite.h"

#include <algorithm>
#include <utility>

#include "jsonval/jsonval.h"

namespace tavrin::suite::v2 {

namespace {

using jsonval::Json;

struct ProfileRow {
  std::string_view name;
  double ttft_cap_ms;
  double itl_cap_ms;
  bool vision;
  // Equals the median that output_len_params gives for the same profile. The two are separate
  // literals, so they have to change together.
  std::uint32_t fixed_output_len;
};

// Indexed by the LoadProfile ordinal.
constexpr ProfileRow kProfileRows[] = {
    {"balanced", 10000.0, 500.0, false, 256},      {"prefill_heavy", 30000.0, 500.0, false, 128},
    {"decode_heavy", 10000.0, 500.0, false, 1024}, {"context_max", 60000.0, 500.0, false, 128},
    {"vision", 30000.0, 500.0, true, 128},
};

struct ObjectiveRow {
  std::string_view name;
  std::string_view primary_point;
  std::string_view primary_field;
  // This flag is what separates efficiency from throughput in the primary value: both rows name
  // the same point and field.
  bool per_watt;
  std::string_view bar_metric;
  bool sampled_output_lens;
};

// Indexed by the Objective ordinal.
constexpr ObjectiveRow kObjectiveRows[] = {
    {"interactive", "c1", "median_itl_ms", false, "itl_p50_ms", false},
    {"single_shot", "c1", "median_e2el_ms", false, "e2e_p50_ms", false},
    {"serving", "goodput", "request_goodput", false, "goodput_rps", true},
    {"throughput", "saturation", "output_throughput", false, "tokens_per_sec_multi", false},
    {"efficiency", "saturation", "output_throughput", true, "tps_per_watt", false},
    {"rate", "rate_slo_max", "request_goodput", false, "goodput_rps", false},
};

constexpr ImageSpec kVisionImage{1, 336, 336};

// The ordinal is the index, with no search or range check, so a new enumerator needs its row at
// the matching position in the table.
const ProfileRow& row(LoadProfile p) {
  return kProfileRows[static_cast<std::size_t>(p)];
}
const ObjectiveRow& row(Objective o) {
  return kObjectiveRows[static_cast<std::size_t>(o)];
}

Json u32(std::uint32_t v) {
  return Json(static_cast<std::uint64_t>(v));
}

// Fills four maps in one pass, each keyed by objective name, so they always cover the same
// objectives. Rate gets no entry because kAllObjectives leaves it out.
Json per_objective_json() {
  Json bar = Json::object();
  Json higher = Json::object();
  Json primary = Json::object();
  Json policy = Json::object();
  for (Objective o : kAllObjectives) {
    const std::string name(objective_name(o));
    bar[name] = std::string(bar_metric(o));
    higher[name] = higher_is_better(o);
    primary[name] = Json{{"field", std::string(primary_field(o))},
                         {"per_watt", per_watt(o)},
                         {"point", std::string(primary_point(o))}};
    policy[name] = std::string(output_len_policy(o));
  }
  return Json{{"bar_metric", std::move(bar)},
              {"higher_is_better", std::move(higher)},
              {"objective_primary", std::move(primary)},
              {"output_len_policy", std::move(policy)}};
}

Json caps_json() {
  Json caps = Json::object();
  for (LoadProfile p : kAllProfiles) {
    caps[std::string(profile_name(p))] =
        Json{{"itl_ms", itl_cap_ms(p)}, {"ttft_ms", ttft_cap_ms(p)}};
  }
  return caps;
}

}  // namespace

std::string image_spec_debug(const ImageSpec& spec) {
  return "ImageSpec { count: " + std::to_string(spec.count) +
         ", width: " + std::to_string(spec.width) + ", height: " + std::to_string(spec.height) +
         " }";
}

std::string image_spec_debug(const std::optional<ImageSpec>& spec) {
  if (!spec) return "None";
  return "Some(" + image_spec_debug(*spec) + ")";
}

std::string_view profile_name(LoadProfile p) {
  return row(p).name;
}

std::optional<LoadProfile> parse_profile(std::string_view name) {
  for (LoadProfile p : kAllProfiles) {
    if (profile_name(p) == name) return p;
  }
  return std::nullopt;
}

double ttft_cap_ms(LoadProfile p) {
  return row(p).ttft_cap_ms;
}
double itl_cap_ms(LoadProfile p) {
  return row(p).itl_cap_ms;
}

std::optional<ImageSpec> image_spec(LoadProfile p) {
  if (!row(p).vision) return std::nullopt;
  return kVisionImage;
}

std::uint32_t fixed_output_len(LoadProfile p) {
  return row(p).fixed_output_len;
}

std::string_view objective_name(Objective o) {
  return row(o).name;
}

std::optional<Objective> parse_objective(std::string_view name) {
  for (Objective o : kAllObjectives) {
    if (objective_name(o) == name) return o;
  }
  // The loop above cannot find Rate, which is not in kAllObjectives. Without this line the name
  // "rate" would be rejected although the objective has a table row.
  if (objective_name(Objective::Rate) == name) return Objective::Rate;
  return std::nullopt;
}

std::string_view primary_point(Objective o) {
  return row(o).primary_point;
}
std::string_view primary_field(Objective o) {
  return row(o).primary_field;
}
bool per_watt(Objective o) {
  return row(o).per_watt;
}
std::string_view bar_metric(Objective o) {
  return row(o).bar_metric;
}
bool higher_is_better(Objective o) {
  // Relies on the enum order: ordinals 0 and 1 (Interactive, SingleShot) are judged by latency,
  // where lower is better, and those from Serving (2) up, Rate included, by throughput or goodput.
  // An enumerator inserted or moved across that boundary changes the answer.
  return static_cast<std::uint8_t>(o) > 1;
}
bool sampled_output_lens(Objective o) {
  return row(o).sampled_output_lens;
}
std::string_view output_len_policy(Objective o) {
  return sampled_output_lens(o) ? "sampled" : "fixed";
}

std::string constants_json() {
  // The per-objective maps form the base of the document and the scalars become their siblings, so
  // a new key must not reuse one of those four names.
  Json doc = per_objective_json();
  Json warnings = Json::array();
  for (std::string_view w : kEnvWarnings) warnings.push_back(std::string(w));

  doc["bench_repeats"] = u32(kBenchRepeats);
  doc["capacity_metric_cache_info"] = std::string(kCapacityMetricCacheInfo);
  doc["corpus_conversations"] = u32(kCorpusConversations);
  doc["disqualification_caps"] = caps_json();
  doc["env_warnings"] = std::move(warnings);
  doc["ladder_plateau_gain"] = kLadderPlateauGain;
  doc["ladder_point_target_seconds"] = kLadderPointTargetSeconds;
  doc["max_prompts_per_point"] = u32(kMaxPromptsPerPoint);
  doc["metrics_blob_version"] = u32(kMetricsBlobVersion);
  doc["min_output_tokens"] = u32(kMinOutputTokens);
  doc["min_prompts_c1"] = u32(kMinPromptsC1);
  doc["min_prompts_goodput_point"] = u32(kMinPromptsGoodputPoint);
  doc["output_len_sigma"] = kOutputLenSigma;
  doc["pruning_margin"] = kPruningMargin;
  doc["sharegpt_max_total_tokens"] = u32(kSharegptMaxTotalTokens);
  doc["slo"] =
      Json{{"good_fraction", kSloGoodFraction}, {"itl_ms", kSloItlMs}, {"ttft_ms", kSloTtftMs}};
  doc["slo_bisection_max_steps"] = u32(kSloBisectionMaxSteps);
  doc["slo_version"] = std::string(kSloVersion);
  doc["suite"] = std::string(kSuite);
  doc["suite_seed"] = u32(kSuiteSeed);
  return jsonval::dump_pretty(doc);
}

std::vector<std::uint32_t> ladder_concurrencies(std::uint32_t max_parallel) {
  // A limit of 0 is treated as 1, so the ladder has at least one level and callers may take its
  // last element.
  const std::uint32_t top = std::max<std::uint32_t>(max_parallel, 1);
  std::vector<std::uint32_t> ladder;
  if (top > 1) {
    std::uint32_t c = 1;
    while (true) {
      ladder.push_back(c);
      // Stops before the shift would push the top bit out. Otherwise c would become 0, stay below
      // top, and the loop would append zeros without end.
      if (c & 0x80000000u) break;
      c <<= 1;
      // Leaves before a power equal to top is appended, since top is added once after the loop: a
      // limit of 8 gives 1, 2, 4, 8 and a limit of 6 gives 1, 2, 4, 6.
      if (c >= top) break;
    }
  }
  ladder.push_back(top);
  std::sort(ladder.begin(), ladder.end());
  ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
  return ladder;
}

std::vector<std::uint32_t> progressive_order(std::uint32_t max_parallel) {
  const std::vector<std::uint32_t> ladder = ladder_concurrencies(max_parallel);
  // The ladder ascends, so its last element is the maximum. For a limit of 6 the order becomes 1,
  // 6, 2, 4.
  const std::uint32_t top = ladder.back();
  std::vector<std::uint32_t> order{1};
  if (top > 1) order.push_back(top);
  for (std::uint32_t c : ladder) {
    // Both ends are already placed, so only the levels between them are appended.
    if (c != 1 && c != top) order.push_back(c);
  }
  return order;
}

}  // namespace tavrin::suite::v2
