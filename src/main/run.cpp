#include "main/run.h"

#include <cstdio>

#include "error/error.h"

namespace tavrin {

int run(int, char**) {
  const BenchError err = BenchError::usage("--job is required");
  std::fputs(err.failure_line().c_str(), stderr);
  return 1;
}

}  // namespace tavrin
