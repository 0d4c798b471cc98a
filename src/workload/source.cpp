// Files streamed in blocks with their digest, and the seeded sampling of their records.

#include <algorithm>
#include <array>
#include <future>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <numeric>

#include "corpus/sha256.h"
#include "files/files.h"
#include "workload/readers.h"

namespace tavrin::workload {

BenchError at_line(const std::string& path, std::uint64_t line, const std::string& what) {
  return BenchError::workload(path + " line " + std::to_string(line) + ": " + what);
}

std::string sha256_hex(std::string_view bytes) {
  corpus::Sha256 sha;
  sha.update(bytes);
  return corpus::to_hex(sha.finish());
}

namespace {

// Bytes in memory, cut as a file's blocks would be, digested on this thread.
Status memory_blocks(const Source& source, std::string& sha256_hex_out,
                     const std::function<Status(std::string_view)>& on_block) {
  corpus::Sha256 sha;
  std::string_view rest = *source.memory;
  while (!rest.empty()) {
    // With blocks of 4 bytes, 10 bytes arrive as 4, 4 and 2. The block size must be above zero, or
    // rest would never shrink.
    const std::string_view block = rest.substr(0, source.block);
    rest.remove_prefix(block.size());
    sha.update(block);
    if (Status s = on_block(block); !s) return s;
  }
  sha256_hex_out = corpus::to_hex(sha.finish());
  return ok_status();
}

}  // namespace

// The digest is written only once on_block has accepted every block; after an error sha256_hex_out
// keeps what it held. For a file, the view points into a buffer that is filled again, so on_block
// must not keep it.
Status for_each_block(const Source& source, std::string& sha256_hex_out,
                      const std::function<Status(std::string_view)>& on_block) {
  if (source.memory) return memory_blocks(source, sha256_hex_out, on_block);
  const std::string& path = source.path;
  Expected<files::File> opened =
      files::open_regular(path, kWorkloadFileLimit, {ErrorKind::Workload, "read "});
  if (!opened) return opened.take_error();
  files::File f = std::move(opened).value();
  corpus::Sha256 sha;
  // The digest of a block is taken on another thread while the block is read through, in
  // block order: two buffers take turns, and a buffer is filled again only once its digest is
  // done.
  std::array<std::string, 2> buffers = {std::string(kFileBlock, '\0'),
                                          std::string(kFileBlock, '\0')};
  // Declared after sha and the buffers, so it is destroyed first: a future from std::async waits
  // in its destructor, which keeps both alive for the task even if on_block throws.
  std::future<void> hashing;
  Status result = ok_status();
  for (std::size_t k = 0;; k ^= 1) {
    const std::size_t got = std::fread(buffers[k].data(), 1, kFileBlock, f.get());
    // The read above filled one buffer while the other was still being hashed. Waiting here keeps
    // the updates of sha in block order and frees the other buffer for the next round.
    if (hashing.valid()) hashing.get();
    // Zero bytes means the end or a read error; ferror tells them apart after the loop.
    if (got == 0) break;
    const std::string_view block(buffers[k].data(), got);
    hashing = std::async(std::launch::async, [&sha, block] { sha.update(block); });
    result = on_block(block);
    if (!result) break;
  }
  if (hashing.valid()) hashing.get();
  if (!result) return result;
  if (std::ferror(f.get())) return BenchError::workload("read " + path + ": " + os_error_text(errno));
  sha256_hex_out = corpus::to_hex(sha.finish());
  return ok_status();
}

Status for_each_line(const Source& source, std::string& sha256_hex_out,
                     const std::function<Status(std::string_view, std::uint64_t)>& on_line) {
  const std::string& path = source.path;
  std::string carry;  // the start of a line that continues in the next block
  std::uint64_t number = 0;
  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line, ++number);
  };
  const std::size_t bound = source.max_record;
  const auto too_long = [&] { return at_line(path, number + 1, record_too_long(bound)); };
  Status read = for_each_block(source, sha256_hex_out, [&](std::string_view block) -> Status {
    for (;;) {
      const std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) break;
      // Checked before the line is joined, with a '\r' counted in: with a bound of 8, 6 carried
      // bytes and 3 more make 9, an error.
      if (carry.size() + lf > bound) return too_long();
      Status s = ok_status();
      if (carry.empty()) {
        s = emit(block.substr(0, lf));
      } else {
        carry.append(block.substr(0, lf));
        s = emit(carry);
        carry.clear();
      }
      if (!s) return s;
      block.remove_prefix(lf + 1);
    }
    // Tested before the append, so carry never grows past the bound even when no line feed ever
    // comes.
    if (carry.size() + block.size() > bound) return too_long();
    carry.append(block);
    return ok_status();
  });
  if (!read) return read;
  // A last line without a line feed still counts. An empty file, or one that ends in a line feed,
  // emits nothing here.
  if (!carry.empty()) return emit(carry);
  return ok_status();
}

std::string record_too_long(std::size_t bound) {
  // 3145728 reads as "3 MiB", while 1572864, not a whole number of MiB, reads as "1572864 bytes".
  const bool mib = bound % (std::size_t{1} << 20) == 0;
  return "longer than " + std::to_string(mib ? bound >> 20 : bound) + (mib ? " MiB" : " bytes") +
         " (the most a record may hold)";
}

std::optional<std::size_t> Reservoir::offer() {
  const std::uint64_t i = offered_++;
  if (i < capacity_) {
    records_.push_back(i);
    return static_cast<std::size_t>(i);
  }
  // Record i replaces a kept one with chance capacity_ / (i + 1), which gives each record offered
  // so far the same chance to be held. With capacity 4 and i = 9, a draw of 0.25 gives j = 2 and
  // replaces slot 2; a draw of 0.5 gives 5 and the record is dropped.
  const auto j = static_cast<std::uint64_t>(rng_.next() * static_cast<double>(i + 1));
  if (j >= capacity_) return std::nullopt;
  records_[j] = i;
  return static_cast<std::size_t>(j);
}

std::vector<Entry> in_record_order(std::vector<Entry> entries, const Reservoir& reservoir) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto& records = reservoir.records();
  // Replacement puts late records in early slots, so records {0, 9, 2} give the order 0, 2, 1.
  // This relies on entries[k] being the record numbered records[k].
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return records[a] < records[b]; });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (std::size_t k : order) out.push_back(std::move(entries[k]));
  return out;
}

}  // namespace tavrin::workload
