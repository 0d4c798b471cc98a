// The vision-compatibility document: whether the engine and model accept image input.
#pragma once

#include <string_view>

#include "stream/sample.h"
#include "jsonval/jsonval.h"

namespace tavrin {

struct VisionDocumentInputs {
  std::string_view identity;         // the corpus identity
  std::string_view engine_artifact;  // --engine-evidence, verbatim
  std::string_view base_url;
  std::string_view model;
};

// Whether the probe showed that images are accepted: only a probe that completed (content
// received, a valid completion) does. An engine that rejects images is not supported, and
// neither is one whose probe received nothing to measure (stream empty, broken or timed out):
// benchmark mode disqualifies that probe, and its failure reason is in the document.
bool vision_supported(const stream::ProbeMeasured& probe);

// One compact JSON object (schema version 1) built from the probe's measurement.
jsonval::Json vision_compatibility_document(const VisionDocumentInputs& inputs,
                                            const stream::ProbeMeasured& probe);

}  // namespace tavrin
