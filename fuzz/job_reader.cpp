// The job reader over any text: it accepts only JSON, keeps the job's invariants, and every
// error it reports is a job-text error placed on a line and column that exist in the text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "job/job.h"

namespace {

using tavrin::fuzz::check;

// The line and column of a trailing " at line L column C", when the message ends so.
bool position_of(const std::string& message, std::size_t& line, std::size_t& column) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  unsigned long l = 0, c = 0;
  int used = 0;
  if (std::sscanf(message.c_str() + at, " at line %lu column %lu%n", &l, &c, &used) != 2) {
    return false;
  }
  line = l;
  column = c;
  return at + static_cast<std::size_t>(used) == message.size();
}

// Whether `text` has a line `line` (1-based, split at LF) whose bytes, with its LF, reach
// `column` (1-based; 0 before the first byte).
bool has_place(std::string_view text, std::size_t line, std::size_t column) {
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    text.remove_prefix(lf + 1);
  }
  return column <= text.substr(0, text.find('\n')).size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = tavrin::job::parse_raw(text);
  if (!raw.ok()) {
    const tavrin::BenchError& e = raw.error();
    // A complete text that lacks a field is a job that is not complete, and so is one nested
    // too deep; anything else is text.
    const bool invalid = e.payload().starts_with("missing field") ||
                         e.payload().find(" nests deeper than ") != std::string::npos;
    check(e.kind() == (invalid ? tavrin::ErrorKind::JobInvalid : tavrin::ErrorKind::JobJson),
          "a reading error is not a job-text error");
    std::size_t line = 0, column = 0;
    check(position_of(e.payload(), line, column), "a reading error names no line and column");
    check(line >= 1 && has_place(text, line, column), "a reading error names no place of the text");
    return 0;
  }
  check(nlohmann::json::accept(text), "text that is not JSON was read as a job");
  auto job = tavrin::job::Job::from_raw(*raw);
  if (job.ok()) {
    check(!job->base_url.ends_with('/'), "base URL keeps a final slash");
    check(job->max_parallel >= 1, "concurrency below 1");
  } else {
    const auto kind = job.error().kind();
    check(kind == tavrin::ErrorKind::JobInvalid || kind == tavrin::ErrorKind::UnsupportedSuite,
          "validation failed with an unexpected kind");
  }
  return 0;
}
