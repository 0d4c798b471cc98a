/*
 * Turns transport events into lines for a person. failure and status each build a cause key and a
 * line and pass both to note, which sends the line to the sink only if the key is new to noted_.
 */
#include "generator/transport_notes.h"

#include <cctype>

#include "console/console.h"

namespace tavrin::generator {

namespace {

// The cause without its digits, so "port 8000 after 0 ms" and "port 8000 after 2 ms" are one.
std::string cause_key(int code, std::string_view text) {
  std::string key = std::to_string(code) + ":";
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) key += c;
  }
  return key;
}

}  // namespace

TransportNotes::TransportNotes(std::string api_key, Sink sink)
    : api_key_(std::move(api_key)), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view line) { console::write_line(line); };
}

void TransportNotes::failure(int code, std::string_view text) {
  std::string reason(text);
  // Redacted before the cause is built too, so neither noted_ nor the line holds the API key.
  redact(reason);
  note(cause_key(code, reason), "[bench] transport failure: " + reason + "\n");
}

void TransportNotes::status(std::uint16_t status) {
  if (status != 401 && status != 403) return;
  const std::string head = "[bench] the engine answered HTTP " + std::to_string(status) +
                           (status == 401 ? " (Unauthorized)" : " (Forbidden)") + ": ";
  note("status:" + std::to_string(status),
       head + (api_key_.empty() ? "it wants an API key; set OPENAI_API_KEY to it\n"
                                : "it does not accept the key in OPENAI_API_KEY\n"));
}

void TransportNotes::redact(std::string& text) const {
  if (api_key_.empty()) return;
  static constexpr std::string_view kMark = "[key]";
  // The search resumes behind the mark: with an API key of "key" it would otherwise find the
  // mark's own text again and never end.
  for (auto at = text.find(api_key_); at != std::string::npos;
       at = text.find(api_key_, at + kMark.size())) {
    text.replace(at, api_key_.size(), kMark);
  }
}

void TransportNotes::note(const std::string& cause, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (!noted_.insert(cause).second) return;
  }
  // Called with the lock released, so the sink must bear calls from several threads at once.
  sink_(line);
}

}  // namespace tavrin::generator
