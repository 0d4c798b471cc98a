// The job's "requestFields" and "requestHeaders" over any texts: the input is the fields' value,
// a NUL, then the headers' value, set into a job. What is read never holds a field or header
// the harness sets or a field that changes what is measured, never a header line of its own,
// never a value nested past the job's bound, and the fields written as a request body sends
// them read back as the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "job/job.h"
#include "jsonval/jsonval.h"

namespace {

using tavrin::fuzz::check;
using tavrin::jsonval::Json;
namespace job = tavrin::job;

std::size_t depth_of(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_structured()) {
    for (const Json& member : v) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view fields = input.substr(0, nul);
  const std::string_view headers =
      nul == std::string_view::npos ? std::string_view("null") : input.substr(nul + 1);
  const std::string text = R"({"baseUrl": "http://e", "model": "m", "profile": "balanced", )"
                           R"("requestFields": )" + std::string(fields) +
                           R"(, "requestHeaders": )" + std::string(headers) + "}";
  auto read = job::Job::parse_json(text);
  if (!read) {
    const auto kind = read.error().kind();
    check(kind == tavrin::ErrorKind::JobInvalid || kind == tavrin::ErrorKind::JobJson,
          "a refusal of another kind");
    return 0;
  }
  const job::RequestExtras& extras = read->request;
  check(extras.fields.is_object(), "fields that are not an object");
  check(depth_of(extras.fields) < job::MAX_JOB_DEPTH, "fields nested past the bound");
  for (const auto& [key, value] : extras.fields.items()) {
    for (std::string_view owned : job::OWNED_FIELDS) check(key != owned, "an owned field read");
    for (const job::MeasureField& f : job::MEASURE_FIELDS) {
      check(key != f.name, "a field that changes what is measured read");
    }
  }
  const Json back = Json::parse(tavrin::jsonval::dump_compact(extras.fields), nullptr, false);
  check(back == extras.fields, "fields that do not read back as written");
  for (const auto& [name, value] : extras.headers) {
    check(!name.empty() && name.find_first_of(" :\r\n\t") == std::string::npos,
          "a header name that is not a token");
    for (std::string_view owned : job::OWNED_HEADERS) {
      check(!same_ascii_case(name, owned), "an owned header read");
    }
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
          "a header value that ends its line");
  }
  return 0;
}
