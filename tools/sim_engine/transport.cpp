// The two transports behind Session: plain TCP and TLS over TCP.
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "session.h"

namespace tavrin::sim_engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The session's I/O primitives over any Asio stream.
template <class Stream>
class StreamSession : public Session {
 public:
  template <class... Args>
  explicit StreamSession(Server& server, Args&&... args) : Session(server), stream_(std::forward<Args>(args)...) {}

 protected:
  void read_head(RequestParser& parser, IoHandler handler) override {
    boost::beast::http::async_read_header(stream_, buffer_, parser, std::move(handler));
  }
  void read_http(RequestParser& parser, IoHandler handler) override {
    boost::beast::http::async_read(stream_, buffer_, parser, std::move(handler));
  }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(stream_, buffer, std::move(handler));
  }

  Stream stream_;
};

class PlainSession final : public StreamSession<asio::ip::tcp::socket> {
 public:
  using StreamSession::StreamSession;
  void start() override { read_request(); }

 protected:
  asio::ip::tcp::socket& socket() override { return stream_; }
};

class TlsSession final : public StreamSession<asio::ssl::stream<asio::ip::tcp::socket>> {
 public:
  using StreamSession::StreamSession;
  void start() override {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this(), this](const error_code& ec) {
                              if (ec) {
                                error_code ignored;
                                socket().close(ignored);
                                return;
                              }
                              read_request();
                            });
  }

 protected:
  asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }
};

}  // namespace

std::shared_ptr<Session> make_session(Server& server, asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  socket.set_option(asio::ip::tcp::no_delay(true));
  if (tls) return std::make_shared<TlsSession>(server, std::move(socket), *tls);
  return std::make_shared<PlainSession>(server, std::move(socket));
}

}  // namespace tavrin::sim_engine
