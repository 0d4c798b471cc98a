// What the client tells a person about the engine's transport, once per cause: the transport
// library's own reason for a failed connection ("Connection refused", "Could not resolve host",
// a certificate that does not verify...), an engine that refuses the request for want of a
// valid API key, and each other HTTP status that a completion request got (a proxy's 502...).
// The samples keep their kinds; these lines only say why. The key never appears in them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "console/secret.h"

namespace tavrin::client {

// console::mask_secret: every occurrence of `key` in `text`, escaped or not, and every piece of it
// of console::SECRET_PIECE characters or more, becomes "[key]"; then `text` is cut to at most
// `limit` bytes (at a character boundary); when it was cut, a tail that is the beginning of the
// key is masked too. So a key that an engine echoes across the cut leaves no piece behind. An
// empty key masks nothing.
void mask_key(std::string& text, std::string_view key, std::size_t limit = std::string::npos);

// The first line of an engine's answer that says something, for one line of standard error:
// markup tags dropped (an HTML error page gives its title), blank lines passed over, at most
// `max_bytes` bytes (then "..."). Empty for a body without text. The secrets of `mask` are
// masked once the tags are dropped, and at the cut. (The console escapes its control
// characters when it writes the line.)
std::string first_text_line(std::string_view body, std::size_t max_bytes = 200,
                            const console::SecretMask& mask = {});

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
  // A completion request got `status` (outside 200..299) with `body` (already cleared of the
  // key): 401 and 403 as above, any other status once, with the first line of its text.
  // A 404 or 405 also names `url`, the address asked (without credentials).
  void error_answer(std::uint16_t status, std::string_view body, std::string_view url = {});
  // A stream ended by the engine's own error event, whose text (already cleared of the key) is
  // `text`: once per distinct first line.
  void engine_error(std::string_view text);

  // A stream went on past its bound of output events for `max_tokens` (see stream::RUNAWAY_MARGIN) and
  // was ended: said once for the run.
  void ignored_max_tokens(std::uint32_t max_tokens);

  // Masks the key and the other secrets in `text` (engine text may echo them back), in time
  // linear in the text whatever their length.
  void redact(std::string& text) const;
  // An error body as it is kept: masked as by redact, then cut to stream::ERROR_BODY_LIMIT
  // (see console::SecretMask::mask). The body is at most stream::ERROR_BODY_READ_LIMIT bytes,
  // so this costs the client's loop a bounded time, whatever the secrets.
  void redact_error_body(std::string& body) const;

  const std::string& api_key() const { return api_key_; }
  // Another value that engine text must not show (a header of the caller's own), masked like
  // the key. Values shorter than MIN_SECRET_BYTES are no secret and are left alone: masking
  // them would garble every text.
  void add_secret(std::string value);
  static constexpr std::size_t MIN_SECRET_BYTES = 6;

 private:
  void note(const std::string& cause, const std::string& line);
  bool noted(const std::string& cause);

  std::string api_key_;
  std::vector<std::string> secrets_;  // set before any loop starts
  console::SecretMask mask_;          // api_key_ and secrets_
  Sink sink_;
  std::mutex mutex_;  // guards `noted_`; loops of one client note concurrently
  std::set<std::string> noted_;
};

}  // namespace tavrin::client
