// The workload reader's peak memory on inputs it must refuse (bench_workload bounds).
#pragma once

#include <cstddef>

// Writes the inputs into a temporary folder, runs each case in a new process of `self` (this
// program) and prints its peak RSS and how it ended; the long line is `line_mib` MiB. Returns 0
// when every case ended with its error, 1 otherwise.
int bounds_main(const char* self, std::size_t line_mib);

// The child's side: `bench_workload bounds-case JOB FD` reads the job's workload and loads it,
// writing what ended it to FD.
int bounds_case_main(int argc, char** argv);
