// Inside the workload module: the file formats' readers, the synthesis of chosen lengths, and
// what they share (a file streamed in blocks with its digest, the seeded sampling of records).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/v2/rng.h"
#include "workload/workload.h"

namespace tavrin::workload {

// What a reader hands back.
struct ReadResult {
  std::vector<Entry> entries;  // in file order; at most POOL_SIZE unless the format keeps all
  std::uint64_t records = 0;   // requests (or conversations) in the file
  std::uint64_t skipped = 0;   // conversations with nothing to send
  std::string sha256;          // of the file's bytes, 64 lowercase hex digits
};

// One user message of `text` on the chat endpoint, else a text completion: how a workload's
// plain prompts and the length calibration are sent, alike.
generator::CompletionRequest plain_request(std::string_view base_url, std::string_view model,
                                           std::string_view text, std::uint32_t max_tokens,
                                           bool chat);

// A problem at a line of a file: "<path> line <n>: <what>".
BenchError at_line(const std::string& path, std::uint64_t line, const std::string& what);

// A file's block: large enough that reading costs little per byte, small enough that a file
// of any size streams through a fixed buffer.
inline constexpr std::size_t kFileBlock = std::size_t{4} << 20;
// The largest workload file read: a regular file only (a FIFO or a device is refused before it
// is read), streamed in blocks, so the bound is far above any trace.
inline constexpr std::uint64_t kWorkloadFileLimit = std::uint64_t{64} << 30;
// Where a workload file's bytes come from. A file is read through two buffers of kFileBlock
// bytes, each block's digest taken on another thread while the next block is read. Bytes in
// memory stand in for the file where a caller has them already (the fuzz targets): cut into
// blocks of `block` bytes and digested on the caller's thread, they go through the same
// splitting as a file's blocks. `path` names the file in every message either way.
// `max_record` bounds a record (a line, an array element): MAX_RECORD_BYTES unless a fuzz
// target lowers it to reach the bound with small inputs.
struct Source {
  Source(std::string file) : path(std::move(file)) {}  // NOLINT: a path is a file source
  static Source in_memory(std::string name, std::string_view bytes, std::size_t block) {
    Source s(std::move(name));
    s.memory = bytes;
    s.block = block == 0 ? 1 : block;
    return s;
  }

  std::string path;
  std::optional<std::string_view> memory;
  std::size_t block = kFileBlock;
  std::size_t max_record = MAX_RECORD_BYTES;
};

// Streams the source in blocks, feeding every byte to a SHA-256, and hands each line (without
// its LF; a CR before it dropped) with its 1-based number to `on_line`, which stops the read by
// returning an error. The digest is the file's whole content. A line longer than
// the source's max_record is an error at its number (see record_too_long), found before more
// than that much of it is held.
Status for_each_line(const Source& source, std::string& sha256_hex,
                     const std::function<Status(std::string_view, std::uint64_t)>& on_line);

// What a record (a line, an array element) beyond `bound` bytes is said to be.
std::string record_too_long(std::size_t bound);

// Streams the source in blocks into `on_block`, with the digest.
Status for_each_block(const Source& source, std::string& sha256_hex,
                      const std::function<Status(std::string_view)>& on_block);

// Keeps a seeded uniform sample of at most `capacity` records of a stream whose length is not
// known in advance (reservoir sampling with the suite's generator): offer() for each record in
// turn says where to keep it, or none to drop it. The kept records, put back in their stream
// order, are the same for the same stream and seed.
class Reservoir {
 public:
  Reservoir(std::size_t capacity, std::uint32_t seed) : capacity_(capacity), rng_(seed) {}
  std::optional<std::size_t> offer();
  std::uint64_t offered() const { return offered_; }
  // The slots' record numbers, to put them back in order.
  const std::vector<std::uint64_t>& records() const { return records_; }

 private:
  std::size_t capacity_;
  suite::v2::rng::Mulberry32 rng_;
  std::uint64_t offered_ = 0;
  std::vector<std::uint64_t> records_;
};

// `entries` (slot order) sorted by the record numbers the reservoir gave them.
std::vector<Entry> in_record_order(std::vector<Entry> entries, const Reservoir& reservoir);

// Most output tokens a line may ask for.
inline constexpr std::uint32_t kMaxOutputTokens = 1u << 20;

// A line's optional "max_tokens" (1 ... kMaxOutputTokens) into `out`; the problem, if any.
std::optional<std::string> max_tokens_field(simdjson::dom::object obj, std::uint32_t& out);
// Why `text` is not one JSON value (`error`: what the fast reader said), in the general
// reader's words with the column; a value nested beyond the fast reader's depth is said so.
std::string json_problem(std::string_view text, simdjson::error_code error);

Expected<ReadResult> read_jsonl(const Source& source);
Expected<ReadResult> read_sharegpt(const Source& source, std::uint32_t turns);
// Every line is kept: the trace is the schedule.
Expected<ReadResult> read_trace(const Source& source, double time_scale);
// The block-hash format: blocks of `block_tokens`, and with `sessions`, lines of one
// "session_id" gathered as the turns of one entry (each turn whole, with its "delay").
Expected<ReadResult> read_block_trace(const Source& source, double time_scale,
                                      std::uint32_t block_tokens, bool sessions);

// An error (JobInvalid) when the entries' prompts ask for more than MAX_SYNTHETIC_TOKENS.
Status within_token_budget(const std::vector<Entry>& entries);

// The synthetic entries of `spec`, pure: the same spec gives the same entries. Each prompt's
// words follow from the seed, its length and its place (entry and turn), and a shared prefix's
// from the seed, the prefix's length and its group: no text begins as another's does unless
// the workload asks for a shared prefix.
std::vector<Entry> synthesize(const SyntheticSpec& spec);
// The plan of an entry's text when the run sends the entry for the round-th time (0: the
// first): the same lengths, the words of the segments that are not shared drawn anew for each
// round, so that a run that goes through its entries again sends no prompt twice.
std::vector<Segment> plan_of_round(std::vector<Segment> plan, std::uint32_t round);
// The spec's canonical text (compact JSON, keys in byte order): what its identity digests.
std::string canonical(const SyntheticSpec& spec);

// A length drawn from `d` with two draws of `rng` (Box-Muller).
std::uint32_t draw_length(const LengthDist& d, suite::v2::rng::Mulberry32& rng);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavrin::workload
