// What the client tells a person about the engine's transport, once per cause: the transport
// library's own reason for a failed connection ("Connection refused", "Could not resolve host",
// a certificate that does not verify...) and an engine that refuses the request for want of a
// valid API key. The samples keep their kinds; these lines only say why.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::generator {

class TransportNotes {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // `api_key`: the key the client sends (empty: none); it never appears in a line. `sink`
  // receives whole lines ending in a newline (default: console::write_line).
  explicit TransportNotes(std::string api_key, Sink sink = {});

  // A transfer failed with the transport's error `code` and its text. Causes that differ only
  // in numbers (a port, a duration) are one cause.
  void failure(int code, std::string_view text);
  // The engine answered `status`; 401 and 403 are noted once each.
  void status(std::uint16_t status);

  // Replaces every occurrence of the key in `text` (engine text may echo it back).
  void redact(std::string& text) const;

  const std::string& api_key() const { return api_key_; }

 private:
  void note(const std::string& cause, const std::string& line);

  std::string api_key_;
  Sink sink_;
  std::mutex mutex_;  // guards `noted_`; loops of one client note concurrently
  std::set<std::string> noted_;
};

}  // namespace tavrin::generator
