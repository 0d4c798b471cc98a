/*
 * Sorts one finished probe sample into an outcome or an error, by tests whose order matters.
 * Completion is decided first; everything after it is a failure and is reported to the stream
 * before being classified. A failure without an HTTP status is settled next, since the later tests
 * read the status. Only then is an image rejection told apart from a plain HTTP error.
 */
#include "generator/probe.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"
#include "jsonval/jsonval.h"

namespace tavrin::generator {
using namespace stream;

namespace {

// Both word lists must stay in lower case, because they are searched for in a lowered copy of the
// body.
constexpr std::array<std::string_view, 3> kImageWords = {"image", "vision", "multimodal"};
constexpr std::array<std::string_view, 5> kRefusalWords = {
    "unsupported", "not supported", "does not support", "unavailable", "not available"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only, so the bytes of multi-byte characters pass through intact and
    // the locale has no influence.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
    return haystack.find(n) != std::string_view::npos;
  });
}

// Whether a vision probe's rejection says that images are not accepted.
bool rejects_images(std::uint16_t status, const std::optional<std::string>& body) {
  if (status == 404 || status == 405) return true;
  // Servers without image support also answer 500 or 501 with a text that says so (a CPU server
  // without a vision projector: 500 "image input is not supported"); the text decides there too.
  if (status != 400 && status != 415 && status != 422 && status != 500 && status != 501) {
    return false;
  }
  const std::string lowered = ascii_lower(body.value_or(""));
  // Both kinds of word are required: "image input is not supported" matches, while "model
  // unavailable" names no image and remains an ordinary error. A missing body matches neither
  // list.
  return contains_any(lowered, kImageWords) && contains_any(lowered, kRefusalWords);
}

void report_failure(const RequestSample& sample, std::ostream& diag) {
  diag << ("[bench] probe request failed: " +
           jsonval::dump_compact(failure_reason_json(sample.failure_reason)) + "\n");
  diag.flush();
}

BenchError http_error(std::uint16_t status, const std::optional<std::string>& body) {
  const std::string_view text = jsonval::trim_unicode_space(body ? std::string_view(*body) : "");
  return BenchError::engine("probe request failed with HTTP " + std::to_string(status) + ": " +
                            std::string(text));
}

ProbeMeasured completed_probe(const RequestSample& sample) {
  ProbeMeasured m;
  m.ttft_ms = sample.ttft_ms;
  // With 5 output tokens itl_ms stays unset; from 6 on it is the mean of the sample's gaps.
  if (sample.output_tokens >= PROBE_ITL_MIN_TOKENS) m.itl_ms = jsonval::mean(sample.itl_ms);
  m.output_tokens = sample.output_tokens;
  m.failure_reason = sample.failure_reason;
  return m;
}

ProbeMeasured unavailable_probe(const RequestSample& sample) {
  ProbeMeasured m;
  m.profile_unavailable = true;
  m.failure_reason = sample.failure_reason;
  return m;
}

// A failed probe without an HTTP status: measured (without latencies) when no first token
// came, otherwise nothing measurable.
ProbeOutcome statusless_probe(const RequestSample& sample) {
  if (!sample.no_first_token) return ProbeNoResponse{sample.failure_reason};
  ProbeMeasured m;
  m.timed_out = sample.timed_out;
  m.failure_reason = sample.failure_reason;
  return m;
}

}  // namespace

Expected<ProbeOutcome> probe_outcome(bool has_image_spec, RequestSample sample,
                                     std::ostream& diag) {
  if (sample.completed) return ProbeOutcome(completed_probe(sample));
  report_failure(sample, diag);
  if (!sample.http_status) return statusless_probe(sample);
  // Without an image specification even a 404 is an error, since a text probe says nothing about
  // image support.
  if (has_image_spec && rejects_images(*sample.http_status, sample.error_body)) {
    return ProbeOutcome(unavailable_probe(sample));
  }
  return http_error(*sample.http_status, sample.error_body);
}

}  // namespace tavrin::generator
