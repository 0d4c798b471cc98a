// The workload file readers over any file: the first byte picks the format (JSON Lines,
// ShareGPT, trace), the rest is the file. A file is read or refused with its problem named;
// what is read keeps at most the pool, every entry has a turn, and a trace's instants ascend
// within their bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "workload/readers.h"

namespace {

using tavrin::fuzz::check;
namespace wl = tavrin::workload;

// One file for every input, rewritten each time.
const std::string& file_path() {
  static const std::string path = [] {
    const int fd = memfd_create("workload", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& path = file_path();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) {
    return 0;
  }
  tavrin::Expected<wl::ReadResult> read = tavrin::BenchError::workload("none");
  switch (data[0] % 3) {
    case 0:
      read = wl::read_jsonl(path);
      break;
    case 1:
      read = wl::read_sharegpt(path, 1 + data[0] / 3 % 4);
      break;
    default:
      read = wl::read_trace(path, 1.0 + data[0] / 3 % 4);
      break;
  }
  if (!read) {
    check(!read.error().display().empty(), "a refusal says why");
    return 0;
  }
  check(!read->entries.empty(), "a file read has an entry");
  check(read->sha256.size() == 64, "the digest is whole");
  double last = 0;
  for (const wl::Entry& e : read->entries) {
    check(!e.turns.empty(), "every entry has a turn");
    check(e.at_ms >= last && e.at_ms <= wl::MAX_TRACE_SPAN_MS, "instants ascend within bound");
    last = e.at_ms;
  }
  if (data[0] % 3 != 2) check(read->entries.size() <= wl::POOL_SIZE, "at most the pool is kept");
  return 0;
}
