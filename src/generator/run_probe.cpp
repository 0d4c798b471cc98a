/*
 * Sends the single probe request and hands its sample to probe_outcome for classification.
 * run_probe builds the request from the corpus, while run_probe_request accepts one already built,
 * or the error from building it.
 */
#include "generator/run_probe.h"

#include <cmath>
#include <limits>

#include "corpus/corpus.h"
#include "generator/probe.h"
#include "generator/request.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;

std::chrono::nanoseconds first_token_cap_from_ms(double cap_ms) {
  // The negated comparison also catches NaN, which gives zero just as zero and negative caps do.
  if (!(cap_ms > 0)) return std::chrono::nanoseconds::zero();
  // Whole milliseconds that still fit in the clock's nanosecond count.
  constexpr double kMaxMs = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // Fractions are cut, so 1500.9 becomes 1500 ms and 0.4 becomes zero. Limiting the value before
  // the cast matters: infinity or a huge cap would not fit the integer.
  const auto ms = static_cast<std::int64_t>(std::min(std::floor(cap_ms), kMaxMs));
  return std::chrono::milliseconds(ms);
}

Expected<ProbeOutcome> run_probe(HttpClient& client, std::string_view base_url,
                                 std::string_view model, const corpus::Corpus& corpus,
                                 double first_token_cap_ms, std::uint32_t max_tokens,
                                 std::ostream& diag) {
  return run_probe_request(client, request(corpus, base_url, model, corpus.probe_prompt, max_tokens),
                           corpus.image_spec.has_value(), first_token_cap_ms, max_tokens, diag);
}

Expected<ProbeOutcome> run_probe_request(HttpClient& client, Expected<CompletionRequest> built,
                                         bool images, double first_token_cap_ms,
                                         std::uint32_t max_tokens, std::ostream& diag) {
  // A request that could not be built returns its error before anything is sent.
  if (!built) return built.error();
  RequestSample sample = stream_completion(client, built->url, built->body,
                                           first_token_cap_from_ms(first_token_cap_ms),
                                           max_tokens);
  return probe_outcome(images, std::move(sample), diag);
}

}  // namespace tavrin::generator
