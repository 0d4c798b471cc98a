/*
 * Turns benchmark events into JSON lines on a stdio stream. The event methods each build one
 * object and pass it to write_line, which serialises it, shows it to the observer, then writes and
 * flushes it.
 */
#include "protocol/emitter.h"

#include <string>
#include <utility>

namespace tavrin::protocol {

using jsonval::Json;

void Emitter::phase(std::string_view name) const {
  write_line(Json{{"event", "phase"}, {"phase", std::string(name)}});
}

void Emitter::point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts,
                    Json summary, Json extra) const {
  // Starting from `extra` and assigning the standard fields afterwards means they win on a clash:
  // an `extra` of {"phase":"x","n":2} keeps "n" but loses its "phase".
  Json line = extra.is_object() ? std::move(extra) : Json::object();
  line["concurrency"] = static_cast<std::uint64_t>(concurrency);
  line["event"] = "point";
  line["num_prompts"] = static_cast<std::uint64_t>(num_prompts);
  line["phase"] = std::string(phase);
  line["summary"] = std::move(summary);
  write_line(line);
}

void Emitter::result(std::string_view status, std::string_view bench_version, Json columns,
                     Json metrics) const {
  Json line = Json::object();
  line["bench_version"] = std::string(bench_version);
  line["columns"] = std::move(columns);
  line["event"] = "result";
  line["metrics"] = std::move(metrics);
  line["status"] = std::string(status);
  write_line(line);
}

void Emitter::write_line(const Json& object) const {
  std::string text = jsonval::dump_compact(object);
  text.push_back('\n');
  // The text is complete before the lock is taken, which keeps the hold short. The stdio lock is
  // recursive, so fwrite and fflush can take it again on this thread.
  flockfile(sink_);
  if (observer_ != nullptr) observer_->on_line(object, text);
  std::fwrite(text.data(), 1, text.size(), sink_);
  std::fflush(sink_);
  // A failed write leaves the error flag set; clear it so later lines are still attempted.
  clearerr(sink_);
  funlockfile(sink_);
}

}  // namespace tavrin::protocol
