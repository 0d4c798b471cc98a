// The vision-compatibility document: whether the engine and model accept image input.
#pragma once

#include <string_view>

#include "generator/sample.h"
#include "jsonval/jsonval.h"

namespace tavrin {

struct VisionDocumentInputs {
  std::string_view identity;         // the corpus identity
  std::string_view engine_artifact;  // --engine-evidence, verbatim
  std::string_view base_url;
  std::string_view model;
};

// One compact JSON object (schema version 1) built from the probe's measurement.
jsonval::Json vision_compatibility_document(const VisionDocumentInputs& inputs,
                                            const generator::ProbeMeasured& probe);

}  // namespace tavrin
