// The bound on how deeply a job text nests, checked in one pass of the JSON library's event
// reader before anything builds, copies or prints a value of the job.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "job/job.h"
#include "job/token.h"

namespace tavrin::job {

namespace {

using Json = nlohmann::json;
using namespace token;

// Counts the open objects and arrays; stops the reader at the first one beyond the bound. The
// job's own key being read is remembered, to name where the text goes too deep.
class DepthHandler {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1) job_key_ = std::move(k);
    return true;
  }
  // Text that is not JSON is the job reader's to report, with its own words.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool too_deep() const { return too_deep_; }
  // The job's key whose value went too deep; empty when the text is not an object.
  const std::string& job_key() const { return job_key_; }

 private:
  bool open() {
    if (depth_ == MAX_JOB_DEPTH) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string job_key_;
};

}  // namespace

Status check_depth(std::string_view text) {
  Cursor cursor;
  DepthHandler handler;
  Json::sax_parse(CountingIterator(text.data(), &cursor),
                  CountingIterator(text.data() + text.size(), &cursor), &handler,
                  Json::input_format_t::json, /*strict=*/false);
  if (!handler.too_deep()) return ok_status();
  const std::string what = handler.job_key().empty() ? std::string("the job text")
                                                     : handler.job_key();
  return BenchError::job_invalid(what + " nests deeper than " + std::to_string(MAX_JOB_DEPTH) +
                                 " levels of objects and arrays at line " +
                                 std::to_string(cursor.last.line) + " column " +
                                 std::to_string(cursor.last.column));
}

}  // namespace tavrin::job
