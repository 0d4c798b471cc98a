// The job's "workload" object over any job text: read or refused with a field named, and a
// synthetic spec read stays within the bounds that keep its texts in memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "workload/workload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrin::fuzz::check;
  namespace wl = tavrin::workload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = wl::read_spec(text);
  if (!spec) {
    check(spec.error().display().find("workload") != std::string::npos, "the field is named");
    return 0;
  }
  if (!*spec || (*spec)->kind != wl::Kind::Synthetic) return 0;
  const wl::SyntheticSpec& s = (*spec)->synthetic;
  check(s.input.mean >= 1 && s.input.mean <= wl::MAX_PROMPT_TOKENS, "input mean in bounds");
  check(s.input.min <= s.input.max && s.input.max <= wl::MAX_PROMPT_TOKENS, "input range");
  check(s.prefix_tokens < s.input.min || s.prefix_groups == 0, "a prompt is its prefix and more");
  check(s.turns >= 1 && s.turns <= wl::MAX_TURNS && s.count >= 1 && s.count <= wl::POOL_SIZE,
        "counts in bounds");
  return 0;
}
