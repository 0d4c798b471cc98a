// The capability probe: one request sent alone before any load, classified into a measurement,
// a finding that the engine rejects image input, no measurable response, or an error.
#pragma once

#include <cstdint>
#include <iostream>

#include "error/error.h"
#include "stream/sample.h"

namespace tavrin::generator {

// A completed probe reports its mean gap only from this many output tokens on.
inline constexpr std::uint32_t PROBE_ITL_MIN_TOKENS = 6;

// Classifies the probe's sample. `has_image_spec` is true when the corpus carries an image
// specification (the vision profile); only then may a rejection mean "profile unavailable".
// Every sample that did not complete first writes one line to `diag`:
//   "[bench] probe request failed: " + the reason as JSON ("connection_failed" quoted, or null)
// A non-2xx status that does not mean "unavailable" is returned as an Engine error
//   "probe request failed with HTTP <status>: <trimmed body>".
Expected<stream::ProbeOutcome> probe_outcome(bool has_image_spec, stream::RequestSample sample,
                                     std::ostream& diag = std::cerr);

}  // namespace tavrin::generator
