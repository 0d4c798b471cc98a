// Prints how long (wall and CPU time) a large ShareGPT file takes to load (stream, split, parse every conversation,
// sample 1000, digest) and how much memory the process held at its peak, for a file of
// 100,000 conversations (about 2 to 6 turns each, values of 50 to 2,000 characters, with
// escapes and non-ASCII text) written first into a temporary folder.
//
// usage: bench_workload [conversations] [iterations]   (defaults 100000 and 5)
//        bench_workload bounds [line_mib]              (default 512)
//
// `bounds` prints the reader's peak memory on inputs it must refuse, each in a process of its
// own, and how each ended (the error it states, never an abort): a line of line_mib MiB, a
// 48 MiB line of '[', lines of '[' just within the bound of a record (as JSON Lines and inside
// a ShareGPT conversation), /dev/zero, and synthetic prompt lengths far too large.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bounds.h"
#include "suite/v2/rng.h"
#include "workload/workload.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrin::suite::v2::rng::Mulberry32;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string value(Mulberry32& rng) {
  static const char* kPieces[] = {"the engine ", "streams ", "tokens ", "\\\"quoted\\\" ",
                                  "caf\u00e9 ", "\\n", "{braces} ", "[brackets] ", "and more "};
  const auto chars = static_cast<std::size_t>(50 + rng.next() * 1950);
  std::string text;
  while (text.size() < chars) text += kPieces[static_cast<std::size_t>(rng.next() * 9)];
  return text;
}

void write_file(const fs::path& path, std::uint32_t conversations) {
  std::ofstream out(path, std::ios::binary);
  Mulberry32 rng(7);
  out << "[\n";
  for (std::uint32_t i = 0; i < conversations; ++i) {
    if (i > 0) out << ",\n";
    out << "{\"id\": \"c" << i << "\", \"conversations\": [";
    const int turns = 2 + static_cast<int>(rng.next() * 5);
    for (int t = 0; t < turns; ++t) {
      if (t > 0) out << ", ";
      out << "{\"from\": \"" << (t % 2 == 0 ? "human" : "gpt") << "\", \"value\": \""
          << value(rng) << "\"}";
    }
    out << "]}";
  }
  out << "\n]\n";
}

// CPU time of the whole process (every thread), in ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bounds") return bounds_main("/proc/self/exe", argc > 2 ? std::atol(argv[2]) : 512);
  if (mode == "bounds-case") return bounds_case_main(argc, argv);
  const auto conversations = static_cast<std::uint32_t>(argc > 1 ? std::atol(argv[1]) : 100000);
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string templ = (fs::temp_directory_path() / "tavrin-bench-workload-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path file = dir / "sharegpt.json";
  write_file(file, conversations);
  const double mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
  const long rss_before = peak_rss_kib();

  tavrin::workload::Spec spec;
  spec.kind = tavrin::workload::Kind::ShareGpt;
  spec.file = file.string();
  std::vector<double> times;
  std::vector<double> cpu;
  std::size_t kept = 0;
  for (int i = 0; i < iterations; ++i) {
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    auto w = tavrin::workload::Workload::load(spec, tavrin::suite::v2::LoadProfile::Balanced);
    times.push_back(ms_since(start));
    cpu.push_back(cpu_ms() - cpu_start);
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().display().c_str());
      return 1;
    }
    kept = w->size();
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("sharegpt: %u conversations, %.1f MiB, %zu kept\n", conversations, mib, kept);
  std::printf("load: min %.1f ms, median %.1f ms (%.0f MiB/s at the median)\n", times.front(),
              times[times.size() / 2], mib / (times[times.size() / 2] / 1000.0));
  // On a busy machine the wall time includes waiting for a processor; the CPU time does not
  // (the digest runs on a second thread, so with two free processors the wall time is below it).
  std::printf("cpu: min %.1f ms, median %.1f ms\n", cpu.front(), cpu[cpu.size() / 2]);
  std::printf("peak RSS: %.1f MiB before loading, %.1f MiB after\n", rss_before / 1024.0,
              peak_rss_kib() / 1024.0);
  fs::remove_all(dir);
  return 0;
}
