/*
 * Turns one image probe's measurement into a yes-or-no verdict and a JSON document that holds both
 * the verdict and the figures behind it.
 */
#include "main/vision.h"

#include <string>

#include "console/secret.h"

namespace tavrin {

bool vision_supported(const stream::ProbeMeasured& probe) {
  // timed_out is not consulted: a timeout changes the verdict only through failure_reason.
  return !probe.profile_unavailable && !probe.failure_reason;
}

jsonval::Json vision_compatibility_document(const VisionDocumentInputs& inputs,
                                            const stream::ProbeMeasured& probe) {
  jsonval::Json measured = jsonval::Json::object();
  measured["failure_reason"] = stream::failure_reason_json(probe.failure_reason);
  measured["itl_ms"] = jsonval::opt_num(probe.itl_ms);
  measured["output_tokens"] = probe.output_tokens;
  measured["timed_out"] = probe.timed_out;
  measured["ttft_ms"] = jsonval::opt_num(probe.ttft_ms);

  jsonval::Json doc = jsonval::Json::object();
  doc["bench_binary_version"] = TAVRIN_VERSION;
  doc["bench_version"] = std::string(inputs.identity);
  doc["engine_artifact"] = std::string(inputs.engine_artifact);
  // The engine artifact above is copied verbatim, but the URL goes through without_credentials
  // first, so that a login in it is not written out.
  doc["engine_base_url"] = console::without_credentials(inputs.base_url);
  doc["event"] = "vision_compatibility";
  doc["model"] = std::string(inputs.model);
  doc["probe"] = std::move(measured);
  doc["profile_unavailable"] = probe.profile_unavailable;
  doc["schema_version"] = 1;
  doc["suite_identity"] = std::string(inputs.identity);
  doc["supported"] = vision_supported(probe);
  return doc;
}

}  // namespace tavrin
