// `tavrin-bench merge OUT DIR...`: the files of the shards' folders read, merged
// (merge::merge_shards) and written to OUT.
#pragma once

#include <span>
#include <string_view>

#include "error/error.h"

namespace tavrin {

// `args` are those after "merge". Nothing on standard output; notes on standard error.
Status run_merge_command(std::span<const std::string_view> args);

}  // namespace tavrin
