// The workload file readers over any bytes, held in memory and cut into small blocks so that
// the line, block and array splitting meet every cut: the first byte picks the format (JSON
// Lines, ShareGPT, trace) and its options, the second the block size (its low six bits) and the
// bound of a record (its top two: the real one, or 256, 64 or 16 bytes so that small inputs
// reach it), the rest is the file. A
// file is read or refused with its problem named; what is read keeps at most the pool, every
// entry has a turn, and a trace's instants ascend within their bound. Where the blocks are cut
// changes nothing: the same bytes in one block give the same entries or the same refusal, and
// the digest is that of the whole content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "workload/readers.h"

namespace {

using tavrin::fuzz::check;
namespace wl = tavrin::workload;

tavrin::Expected<wl::ReadResult> read(std::uint8_t format, const wl::Source& source) {
  switch (format % 3) {
    case 0:
      return wl::read_jsonl(source);
    case 1:
      return wl::read_sharegpt(source, 1 + format / 3 % 4);
    default:
      return wl::read_trace(source, 1.0 + format / 3 % 4);
  }
}

bool same_turns(const wl::Entry& a, const wl::Entry& b) {
  if (a.chat != b.chat || a.at_ms != b.at_ms || a.turns.size() != b.turns.size()) return false;
  if (a.lead != b.lead) return false;
  for (std::size_t i = 0; i < a.turns.size(); ++i) {
    const wl::Turn& x = a.turns[i];
    const wl::Turn& y = b.turns[i];
    if (x.text != y.text || x.max_tokens != y.max_tokens || x.input_tokens != y.input_tokens ||
        x.plan.size() != y.plan.size()) {
      return false;
    }
  }
  return true;
}

void check_read(const wl::ReadResult& r, std::uint8_t format, std::string_view bytes) {
  check(!r.entries.empty(), "a file read has an entry");
  check(r.sha256 == wl::sha256_hex(bytes), "the digest is that of the whole content");
  double last = 0;
  for (const wl::Entry& e : r.entries) {
    check(!e.turns.empty(), "every entry has a turn");
    check(e.at_ms >= last && e.at_ms <= wl::MAX_TRACE_SPAN_MS, "instants ascend within bound");
    last = e.at_ms;
  }
  if (format % 3 != 2) check(r.entries.size() <= wl::POOL_SIZE, "at most the pool is kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t format = data[0];
  const std::size_t block = 1 + data[1] % 64;
  constexpr std::size_t kBounds[] = {wl::MAX_RECORD_BYTES, 256, 64, 16};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  wl::Source cut_source = wl::Source::in_memory("workload", bytes, block);
  wl::Source whole_source = wl::Source::in_memory("workload", bytes, bytes.size());
  cut_source.max_record = whole_source.max_record = kBounds[data[1] / 64];
  const auto cut = read(format, cut_source);
  const auto whole = read(format, whole_source);
  check(static_cast<bool>(cut) == static_cast<bool>(whole),
        "the cuts do not change whether a file is read");
  if (!cut) {
    check(!cut.error().display().empty(), "a refusal says why");
    check(cut.error().display() == whole.error().display(), "the cuts do not change the refusal");
    return 0;
  }
  check_read(*cut, format, bytes);
  check(cut->records == whole->records && cut->skipped == whole->skipped &&
            cut->entries.size() == whole->entries.size(),
        "the cuts do not change the counts");
  for (std::size_t i = 0; i < cut->entries.size(); ++i) {
    check(same_turns(cut->entries[i], whole->entries[i]), "the cuts do not change an entry");
  }
  return 0;
}
