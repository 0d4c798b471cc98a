// What the fuzz targets share: a property check that stops the fuzzer with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrin::fuzz {

// A broken property is a finding: print it and abort so that libFuzzer keeps the input.
inline void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tavrin::fuzz
