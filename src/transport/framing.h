// HTTP/1.1 response framing: the bytes of a connection in, the status and the body bytes out.
// Handles chunked, content-length and close-delimited bodies, interim (1xx) heads, chunk
// extensions and trailers, with Boost.Beast's parser. It does no I/O of its own, so fixed byte
// scripts drive it in tests exactly as the sockets do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::transport {

// Most bytes the framer keeps waiting for the end of a piece of framing (a head, a chunk-size
// line with its extensions, the trailers). A response whose framing needs more has failed: the
// memory a connection costs stays bounded whatever the engine sends. (Body bytes are never
// kept: they go to the sink as they come.)
inline constexpr std::size_t FRAMING_CARRY_LIMIT = 65536 + 1024;

// Receives what the framer finds, in order: one head, then body pieces.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final (non-1xx) status line and headers are in.
  virtual void on_head(std::uint16_t status) = 0;
  // The next bytes of the body, without any chunk framing.
  virtual void on_body(std::string_view bytes) = 0;
};

class ResponseFramer {
 public:
  enum class State : std::uint8_t {
    Reading,  // more bytes are wanted
    Done,     // the response is complete
    Failed,   // the bytes are not a valid response, or the connection ended inside one
  };

  ResponseFramer();
  ~ResponseFramer();
  ResponseFramer(const ResponseFramer&) = delete;
  ResponseFramer& operator=(const ResponseFramer&) = delete;

  // Starts over for the next response on the connection.
  void reset();

  // Feeds the next bytes read from the connection. Bytes that cannot be framed yet (a head or
  // a chunk header cut by the read) are kept for the next call, at most FRAMING_CARRY_LIMIT of
  // them: beyond that the response has failed. Bytes after the end of the
  // response are left unread (see surplus()).
  State feed(std::string_view bytes, ResponseSink& sink);
  // The connection ended (the peer closed it): completes a close-delimited body.
  State end_of_input(ResponseSink& sink);

  State state() const { return state_; }
  // The connection may carry the next request once this response is done.
  bool keep_alive() const { return keep_alive_; }
  // Any byte of the response arrived.
  bool started() const { return started_; }
  // Bytes that arrived after the end of the response.
  bool surplus() const { return surplus_; }

 private:
  class Parser;
  State drive(std::string_view bytes, ResponseSink& sink);

  std::unique_ptr<Parser> parser_;
  std::string carry_;   // bytes kept for the next call
  std::string joined_;  // the carry joined with the new bytes
  std::size_t consumed_ = 0;  // of the bytes driven last
  State state_ = State::Reading;
  bool keep_alive_ = false;
  bool started_ = false;
  bool surplus_ = false;
};

}  // namespace tavrin::transport
