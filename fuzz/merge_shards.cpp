// The merge of several shards' saved runs over any texts: the input is each shard's run file,
// meta file and requests file in turn, every text ended by a NUL (at most four shards). The
// shards are refused by name, or merged into texts that read back: every line of the merged run
// and requests a JSON object, the meta one JSON object, and no more requests than the shards
// saved.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "jsonval/jsonval.h"
#include "merge/merge.h"

namespace {

using tavrin::fuzz::check;
using tavrin::jsonval::Json;

constexpr std::size_t kMaxShards = 4;

std::size_t lines_in(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ++n;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return n;
}

void check_lines(std::string_view text, const char* what) {
  check(text.empty() || text.back() == '\n', what);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    check(Json::parse(text.substr(0, end), nullptr, false).is_object(), what);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  while (!input.empty() && texts.size() < 3 * kMaxShards) {
    const std::size_t end = input.find('\0');
    texts.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  texts.resize((texts.size() + 2) / 3 * 3);
  std::vector<tavrin::merge::ShardTexts> shards;
  std::size_t saved = 0;
  for (std::size_t i = 0; i < texts.size(); i += 3) {
    shards.push_back({"s" + std::to_string(i / 3), texts[i], texts[i + 1], texts[i + 2]});
    saved += lines_in(texts[i + 2]);
  }
  auto merged = tavrin::merge::merge_shards(shards);
  if (!merged) {
    check(merged.error().kind() == tavrin::ErrorKind::Usage, "a refusal of another kind");
    check(merged.error().payload().starts_with("merge: "), "a refusal that is not the merge's");
    return 0;
  }
  check_lines(merged->run, "a merged run line that does not read back");
  check_lines(merged->requests, "a merged request line that does not read back");
  check(lines_in(merged->requests) <= saved, "more merged requests than the shards saved");
  check(Json::parse(merged->meta, nullptr, false).is_object(), "merged meta that does not read back");
  return 0;
}
