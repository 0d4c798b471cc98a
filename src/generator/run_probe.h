// Sending the capability probe: the corpus's probe prompt, alone, under the first-token cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string_view>

#include "error/error.h"
#include "client/http_client.h"
#include "generator/request.h"
#include "stream/sample.h"

namespace tavrin::corpus {
struct Corpus;
}

namespace tavrin::generator {

// Output tokens the probe asks for, in the probe phase and in the vision-compatibility mode.
inline constexpr std::uint32_t PROBE_MAX_TOKENS = 32;

// The cap in milliseconds as a whole number of milliseconds: the fraction dropped, negative or
// NaN as 0, too large as the largest representable duration.
std::chrono::nanoseconds first_token_cap_from_ms(double cap_ms);

// Builds the probe request (`request` over the corpus's probe prompt and `max_tokens`), sends it
// with the first-token cap and classifies the sample with probe_outcome, which writes its
// failure line to `diag`. An error building the request is returned as is. Blocks; call it
// from a thread other than the client's loop thread.
Expected<stream::ProbeOutcome> run_probe(client::HttpClient& client, std::string_view base_url,
                                 std::string_view model, const corpus::Corpus& corpus,
                                 double first_token_cap_ms, std::uint32_t max_tokens,
                                 std::ostream& diag = std::cerr);

// The same with a request already built (`images`: whether it carries images, so that a refusal
// of them reads as the profile being unavailable).
Expected<stream::ProbeOutcome> run_probe_request(client::HttpClient& client,
                                         Expected<CompletionRequest> built, bool images,
                                         double first_token_cap_ms, std::uint32_t max_tokens,
                                         std::ostream& diag = std::cerr);

}  // namespace tavrin::generator
