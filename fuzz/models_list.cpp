// The /v1/models reader over any body: ids read are the strings the body lists under "data".
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ladder/capacity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrin::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = tavrin::ladder::parse_model_ids(text);
  if (!ids) return 0;
  // With exceptions off, bad JSON comes back as a discarded value, which the next check reports.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  check(!doc.is_discarded(), "a list read is JSON");
  std::vector<std::string> listed;
  // `doc` is const, so looking up "data" inserts nothing: an accepted body must be an object
  // holding that key.
  for (const auto& entry : doc["data"]) {
    // {"data":[{"id":"a"},{"id":7},3]} lists only "a".
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
      listed.push_back(entry["id"].get<std::string>());
    }
  }
  // Vector equality makes order and repeated ids count too.
  check(listed == *ids, "the ids are the strings listed under data");
  return 0;
}
