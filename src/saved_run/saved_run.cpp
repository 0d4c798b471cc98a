/*
 * Turns measured requests into JSON lines and back, and keeps a run's folder on disk current while
 * the run goes on. A point's samples become one block of lines, appended to the requests file
 * before the run description is rewritten to list that point. The folder's calls share the
 * description held in memory, whose failure field acts as a latch: once it is set, appends do
 * nothing and the final status is forced to failed. Setting the status closes the appended files,
 * so it has to come after the last append. The lower helpers report system error numbers, which
 * the folder turns into that failure text.
 */
#include "saved_run/saved_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "reduce/reduce.h"

namespace tavrin::saved_run {

namespace fs = std::filesystem;
using jsonval::Json;

Json saved_num(std::optional<double> value) {
  return jsonval::opt_num(jsonval::round_opt(value, kSavedDecimals));
}

namespace {

using Clock = std::chrono::steady_clock;

// A time point still at its default value stands for an instant that was never recorded and gives
// none, not a large negative time. An instant before the run's start gives a negative figure.
std::optional<double> since(Clock::time_point run_start, Clock::time_point at) {
  if (at == Clock::time_point{}) return std::nullopt;
  return std::chrono::duration<double, std::milli>(at - run_start).count();
}

void add_run_clock(Json& line, Clock::time_point run_start, const stream::RequestSample& s) {
  const std::optional<double> start = since(run_start, s.started_at);
  std::optional<double> end = since(run_start, s.ended_at);
  // A completed request ends at its start plus its measured latency, so the line agrees with
  // itself: a start of 1000 ms and an e2el_ms of 250.5 give an end_ms of 1250.5, whatever ended_at
  // holds. Failed requests keep ended_at.
  if (start && s.completed && s.e2el_ms) end = *start + *s.e2el_ms;
  line["start_ms"] = saved_num(start);
  // Without a start there is no end either, even when ended_at was recorded.
  line["end_ms"] = saved_num(start ? end : std::nullopt);
}

}  // namespace

Json request_record(const RequestPlace& place, const stream::RequestSample& sample) {
  Json line = Json::object();
  line["concurrency"] = place.concurrency;
  line["content_reads"] = sample.content_reads;
  line["e2el_ms"] = saved_num(sample.e2el_ms);
  line["failure_reason"] = stream::failure_reason_json(sample.failure_reason);
  line["http_status"] = jsonval::int_or_null(sample.http_status);
  Json itl = Json::array();
  // A gap that is not finite is saved as null and keeps its place in the array;
  // read_request_record skips it, so the list read back can be shorter.
  for (double gap : sample.itl_ms) itl.push_back(saved_num(gap));
  line["itl_ms"] = std::move(itl);
  line["output_tokens"] = sample.output_tokens;
  line["phase"] = std::string(place.phase);
  line["point"] = place.point;
  line["request"] = place.request;
  line["turn"] = place.turn;
  // Written only when true, so a line without the key belongs to a point that was finished.
  if (place.unfinished) line["unfinished_point"] = true;
  if (place.session != 0) {
    line["session"] = generator::session_text(place.session);
    line["round"] = place.round;
    line["think_ms"] = saved_num(place.think_ms);
    if (place.agent_turn_ms) line["agent_turn_ms"] = saved_num(place.agent_turn_ms);
  }
  line["stamp"] = std::string(stream::stamp_source_name(sample.stamp));
  line["ttft_ms"] = saved_num(sample.ttft_ms);
  // Replies with reasoning or tool calls only: the answer apart from the thinking.
  if (stream::typed_output(sample)) {
    // read_request_record takes the presence of "ttfa_ms" as the sign of such a reply, so the key
    // is written here even when its value is null.
    line["answer_tokens"] = sample.answer_tokens;
    line["reasoning_tokens"] = sample.reasoning_tokens;
    line["ttfa_ms"] = saved_num(sample.ttfa_ms);
  }
  // Open-loop requests only.
  if (sample.scheduled_ms) {
    // The three keys go together: the reader looks for "scheduled_ms" alone before it reads the
    // other two.
    line["scheduled_ms"] = saved_num(sample.scheduled_ms);
    line["send_lag_ms"] = saved_num(sample.send_lag_ms);
    line["queue_wait_ms"] = saved_num(sample.queue_wait_ms);
  }
  if (place.run_start) add_run_clock(line, *place.run_start, sample);
  return line;
}

namespace {

// Takes only whole numbers of zero or more: -1, 1.5 or a number in quotes counts as absent, so the
// caller's fallback applies.
std::optional<std::uint64_t> record_whole(const Json& line, std::string_view key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// Inverse of request_record for the figures a sample holds; the place (point, phase, session) is
// not read. Only an unknown failure reason makes a line unreadable here: missing counts become 0
// and other missing figures stay absent. The time per output token is not saved, so it is worked
// out last, from the fields already filled in.
std::optional<stream::RequestSample> read_request_record(const Json& line, bool* reads_known) {
  stream::RequestSample s;
  const auto reason = line.find("failure_reason");
  if (reason != line.end() && reason->is_string()) {
    s.failure_reason = stream::parse_failure_reason(reason->get<std::string>());
    // A reason this program does not know must not fall through: with failure_reason empty, the
    // next step would count the request as completed.
    if (!s.failure_reason) return std::nullopt;
  }
  s.completed = !s.failure_reason;
  s.ttft_ms = jsonval::num(line, "ttft_ms");
  s.e2el_ms = jsonval::num(line, "e2el_ms");
  // Clamped before the narrowing cast: 5000000000 becomes 4294967295, where a bare cast would wrap
  // to 705032704.
  s.output_tokens =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(record_whole(line, "output_tokens").value_or(0),
                                                         0xFFFFFFFFu));
  // An oversized status is dropped, not clamped or cut: 65736 cast to 16 bits would pass for 200.
  if (const auto status = record_whole(line, "http_status"); status && *status <= 0xFFFF) {
    s.http_status = static_cast<std::uint16_t>(*status);
  }
  if (const auto itl = line.find("itl_ms"); itl != line.end() && itl->is_array()) {
    for (const Json& gap : *itl) {
      if (gap.is_number()) s.itl_ms.push_back(gap.get<double>());
    }
  }
  if (const auto reads = record_whole(line, "content_reads")) {
    // The flag is only ever cleared, so the caller sets it to true first and can pass the same one
    // for many lines to learn whether any of them lacked the count.
    s.content_reads = static_cast<std::uint32_t>(std::min<std::uint64_t>(*reads, 0xFFFFFFFFu));
  } else if (reads_known != nullptr) {
    *reads_known = false;
  }
  // Written only for replies with reasoning or tool calls: their presence says it.
  if (line.contains("ttfa_ms")) {
    s.ttfa_ms = jsonval::num(line, "ttfa_ms");
    s.reasoning_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(record_whole(line, "reasoning_tokens").value_or(0), 0xFFFFFFFFu));
    s.answer_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(record_whole(line, "answer_tokens").value_or(0), 0xFFFFFFFFu));
    // The line does not say which kind of output it had, so the token count decides: 12 reasoning
    // tokens set saw_reasoning, 0 set saw_tool_calls. A reply with both comes back marked as
    // reasoning only.
    s.saw_reasoning = s.reasoning_tokens > 0;
    s.saw_tool_calls = !s.saw_reasoning;
  }
  if (line.contains("scheduled_ms")) {
    s.scheduled_ms = jsonval::num(line, "scheduled_ms");
    s.send_lag_ms = jsonval::num(line, "send_lag_ms");
    s.queue_wait_ms = jsonval::num(line, "queue_wait_ms");
  }
  // The reader's own rule.
  s.tpot_ms = stream::tpot_from(s);
  return s;
}

// Builds the whole document from the state in memory each time; nothing is merged with the file on
// disk. A missing objective is written as null, while shard, failure and unfinished_point are left
// out when there is nothing to say.
Json run_meta_json(const RunMeta& meta) {
  Json points = Json::array();
  for (const PointMeta& p : meta.points) {
    points.push_back(Json{{"burst_share", saved_num(p.burst_share)},
                          {"client_busy", saved_num(p.client_busy)},
                          {"concurrency", p.concurrency},
                          {"phase", p.phase},
                          {"point", p.point}});
  }
  Json doc = Json::object();
  doc["bench_binary_version"] = TAVRIN_VERSION;
  doc["model"] = meta.model;
  doc["objective"] = meta.objective ? Json(*meta.objective) : Json(nullptr);
  doc["points"] = std::move(points);
  doc["profile"] = meta.profile;
  if (!meta.shard.is_null()) doc["shard"] = meta.shard;
  doc["started_at"] = meta.started_at;
  doc["status"] = meta.status;
  if (meta.failure) doc["failure"] = *meta.failure;
  if (meta.unfinished) {
    doc["unfinished_point"] = Json{{"completed", meta.unfinished->completed},
                                   {"concurrency", meta.unfinished->point.concurrency},
                                   {"phase", meta.unfinished->point.phase},
                                   {"planned", meta.unfinished->planned},
                                   {"point", meta.unfinished->point.point}};
  }
  return doc;
}

Json columns_from_points(std::span<const ladder::LadderPoint> points) {
  return reduce::columns_json(ladder::summarize_ladder(points, {}, std::nullopt), std::nullopt);
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  // gmtime_r fills this local struct instead of the static one gmtime shares between callers.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

namespace {

// Writes all of `text` to `fd`: 0, or the system's error number. `written`, when given, is
// what went out before the error.
int write_all(int fd, std::string_view text, std::size_t* written = nullptr) {
  std::size_t done = 0;
  int error_number = 0;
  while (done < text.size()) {
    // One write may take only part of the text, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno. It is reported as a full disk, which also keeps the
      // loop from spinning without progress.
      error_number = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error_number;
}

// `text` as the whole of `path`: written beside it, then renamed over it. 0, or the system's
// error number.
int replace_whole(const fs::path& path, std::string_view text) {
  // The copy sits in the same folder, so the rename stays within one file system and swaps the
  // file in a single step: a reader sees the old text or the new, never a mix.
  const fs::path aside = path.string() + ".tmp";
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error_number = write_all(fd, text);
  // Closing can report a write error that was held back, so it is checked before the rename; an
  // earlier error is kept as the cause.
  if (::close(fd) != 0 && error_number == 0) error_number = errno;
  if (error_number == 0 && ::rename(aside.c_str(), path.c_str()) != 0) error_number = errno;
  // On failure only the copy is removed; the file at the path itself keeps its former content.
  if (error_number != 0) ::unlink(aside.c_str());
  return error_number;
}

// `text` written over the start of `path`, which is then cut to it: only when the file already
// holds the room (a full disk gives no new block), so that it is never left half old, half
// new. Whether it was written.
bool rewrite_in_place(const fs::path& path, std::string_view text) {
  // Opened without O_TRUNC, since emptying the file would give back the very blocks this relies
  // on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks hold a
  // text of up to 4096 bytes, and a longer one is refused before a byte is changed.
  bool written = ::fstat(fd, &st) == 0 &&
                 static_cast<std::uint64_t>(st.st_blocks) * 512 >= text.size();
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // The cut comes only after the whole text is in, and removes the tail of a longer former text.
  written = written && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  // The close stands first in the condition so that the descriptor is released even when the
  // writing failed.
  return ::close(fd) == 0 && written;
}

std::string cannot_write(const fs::path& path, int error_number) {
  return "cannot write " + path.string() + ": " + os_error_text(error_number);
}

BenchError folder_error(const fs::path& dir, const std::string& reason) {
  return BenchError::usage("--output-dir " + dir.string() + ": " + reason);
}

int open_appended(const fs::path& path) {
  // O_TRUNC drops the lines of an earlier run saved in the same folder; O_APPEND puts each write
  // at the file's current end.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Expected<std::unique_ptr<OutputFolder>> OutputFolder::create(const fs::path& dir, RunMeta meta,
                                                             Clock::time_point run_start) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return folder_error(dir, ec.message());
  // Made before the files are opened, so that an early return lets the destructor close whichever
  // was opened.
  std::unique_ptr<OutputFolder> folder(new OutputFolder());
  folder->dir_ = dir;
  folder->meta_ = std::move(meta);
  folder->run_start_ = run_start;
  for (Appended* file : {&folder->run_, &folder->requests_}) {
    file->fd = open_appended(dir / file->name);
    if (file->fd < 0) return folder_error(dir, os_error_text(errno));
  }
  // write_meta returns false only with the failure set, so it can be dereferenced here.
  if (!folder->write_meta()) return folder_error(dir, *folder->meta_.failure);
  return folder;
}

// Closes what set_status has not closed, without checking or rewriting the description: a folder
// destroyed without that call keeps the status it last wrote.
OutputFolder::~OutputFolder() {
  for (Appended* file : {&run_, &requests_}) {
    if (file->fd >= 0) ::close(file->fd);
  }
}

// Does nothing after a first failure or once the files are closed. The size counts only whole
// lines known to be written, and is the length the file is cut back to.
void OutputFolder::append(Appended& file, std::string_view text) {
  if (meta_.failure || file.fd < 0) return;
  std::size_t written = 0;
  if (const int error_number = write_all(file.fd, text, &written); error_number != 0) {
    // The whole lines that went out stay; the one cut short goes again, so that the file ends
    // with its last whole line (when even that fails, the readers pass over a line cut short).
    const std::size_t end = text.substr(0, written).rfind('\n');
    // With size at 100 and "abc\ndef\n" stopped after 6 bytes, the last newline is at index 3, so
    // size becomes 104 and the stray "de" is cut off. Without a newline in what went out, size
    // stays at 100.
    file.size += end == std::string_view::npos ? 0 : end + 1;
    [[maybe_unused]] const int cut = ::ftruncate(file.fd, static_cast<off_t>(file.size));
    fail(cannot_write(dir_ / file.name, error_number));
    return;
  }
  file.size += text.size();
}

void OutputFolder::close_files() {
  for (Appended* file : {&run_, &requests_}) {
    if (file->fd < 0) continue;
    const int closed = ::close(file->fd);
    // Saved at once, before later calls can change errno.
    const int error_number = errno;
    // Marks the file as closed, so that the destructor or a second set_status does not close a
    // descriptor number that may since belong to another file.
    file->fd = -1;
    // Sets the failure without writing the description, because set_status, which calls this,
    // writes it right after.
    if (closed != 0 && !meta_.failure) meta_.failure = cannot_write(dir_ / file->name, error_number);
  }
}

void OutputFolder::fail(std::string cause) {
  if (meta_.failure) return;
  // The cause is set before write_meta runs, so if that write fails too, it keeps this first cause
  // and does not replace it with its own.
  meta_.failure = std::move(cause);
  meta_.status = "failed";
  write_meta();
}

void OutputFolder::append_protocol_line(std::string_view text) { append(run_, text); }

namespace {

std::string request_lines(RequestPlace place, std::span<const stream::RequestSample> samples,
                          std::span<const generator::SampleOrigin> origins) {
  std::string text;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples come in completion order, so the index is not the request's number: if the request
    // with origin 7 finishes first, the first line says 7.
    place.request = i < origins.size() ? origins[i].request : i;
    place.turn = i < origins.size() ? origins[i].turn : 0;
    if (i < origins.size()) {
      place.session = origins[i].session;
      place.round = origins[i].round;
      place.think_ms = origins[i].think_ms;
      place.agent_turn_ms = origins[i].agent_turn_ms;
    }
    text += jsonval::dump_shortest(request_record(place, samples[i]));
    text.push_back('\n');
  }
  return text;
}

}  // namespace

void OutputFolder::append_point(const PointMeta& point,
                                std::span<const stream::RequestSample> samples,
                                std::span<const generator::SampleOrigin> origins) {
  if (meta_.failure) return;
  // The zeros for request and turn are placeholders that request_lines fills in for each sample.
  // The phase is a view into the point, which outlives this call.
  const RequestPlace place{point.phase, point.concurrency, point.point, 0,           0,
                           false, run_start_,        0,           0,           std::nullopt,
                           std::nullopt};
  append(requests_, request_lines(place, samples, origins));
  // The append reports trouble only through the failure, so it is checked again: a point is listed
  // only when all its request lines were written.
  if (meta_.failure) return;
  meta_.points.push_back(point);
  write_meta();
}

void OutputFolder::append_unfinished(const PointMeta& point,
                                     std::span<const stream::RequestSample> samples,
                                     std::span<const generator::SampleOrigin> origins,
                                     std::uint64_t planned) {
  if (meta_.failure) return;
  const RequestPlace place{point.phase, point.concurrency, point.point, 0,           0,
                           true, run_start_,        0,           0,           std::nullopt,
                           std::nullopt};
  append(requests_, request_lines(place, samples, origins));
  if (meta_.failure) return;
  std::uint64_t completed = 0;
  // Failed requests have lines too but are not counted: 300 samples of which 4 failed give 296
  // completed.
  for (const stream::RequestSample& s : samples) completed += s.completed ? 1 : 0;
  meta_.unfinished = RunMeta::Unfinished{point, completed, planned};
  write_meta();
}

std::string unfinished_text(std::uint64_t completed, std::uint64_t planned) {
  return "in progress: " + std::to_string(completed) + " of " + std::to_string(planned) +
         " completed; not judged";
}

void OutputFolder::set_status(std::string_view status) {
  // Closing comes first because it can still fail, and the status below has to reflect that.
  close_files();
  meta_.status = meta_.failure ? "failed" : std::string(status);
  write_meta();
}

// Returns true when the description is on disk by either route. On false, the failure is set in
// memory, even if the file could not be made to say so.
bool OutputFolder::write_meta() {
  const fs::path path = dir_ / kMetaFile;
  const std::string text = jsonval::dump_shortest(run_meta_json(meta_)) + "\n";
  const int error_number = replace_whole(path, text);
  if (error_number == 0) return true;
  // No room for the copy aside: the file itself, where it fits the room it holds.
  if (error_number == ENOSPC || error_number == EDQUOT) {
    if (rewrite_in_place(path, text)) return true;
  }
  if (!meta_.failure) {
    // Memory is updated before the last attempt, so that the text built for it carries the cause
    // and the failed status. The result of that attempt is not checked, as the longer text may no
    // longer fit. An earlier failure skips this block and stays as it is.
    meta_.failure = cannot_write(path, error_number);
    meta_.status = "failed";
    // What fits of the failure in the file's own room.
    rewrite_in_place(path, jsonval::dump_shortest(run_meta_json(meta_)) + "\n");
  }
  return false;
}

}  // namespace tavrin::saved_run
