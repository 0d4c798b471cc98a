// The members of the shards' saved documents as the merge reads them: looked up without
// assuming they are there, and checked for the kind of value the merge takes from them.
// Internal to the merge module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"

namespace tavrin::merge {

// The member `key` of `object`; null when it is absent or `object` is no object.
const jsonval::Json& member(const jsonval::Json& object, std::string_view key);

// Whole: a JSON integer of 0 or more; Count: a whole number that fits 32 bits (a concurrency,
// a number of requests).
enum class Kind { Whole, Count, Integer, Text, Object, List };

struct Member {
  std::string_view key;
  Kind kind;
  bool required = false;
};

// What is wrong with `object` (an object, named `where` in the message): a required member
// missing or a member of another kind; none when every member fits.
// `value` as a whole number when it is one (finite, not negative, integral) no larger than
// `most`; none otherwise. Every figure the merge turns from a floating value into a count goes
// through here: the conversion of one out of range is undefined.
std::optional<std::uint64_t> whole_number(std::optional<double> value, std::uint64_t most);

std::optional<std::string> misfit(const jsonval::Json& object, std::span<const Member> members,
                                  const std::string& where);

}  // namespace tavrin::merge
