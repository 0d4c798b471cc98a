#include "transport/framing.h"

#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tavrin::transport {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {
// A response head (or a block of trailers) beyond this size is not a server's answer to us.
constexpr std::uint32_t kHeadLimit = 65536;
}  // namespace

static_assert(FRAMING_CARRY_LIMIT >= kHeadLimit, "a whole head must fit in the carry");

// Beast's parser with the body pieces handed straight to the sink: no copy, no buffer.
class ResponseFramer::Parser : public http::basic_parser<false> {
 public:
  explicit Parser(ResponseSink*& sink) : sink_(sink) {
    header_limit(kHeadLimit);
    // Streams have no size limit. (This Beast takes "none" for a limit of zero on a body with
    // a Content-Length, so the largest value stands for none.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }
  std::uint16_t status = 0;

 private:
  void on_request_impl(http::verb, boost::string_view, boost::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::string_view, int, error_code& ec) override {
    // Three digits below 100 are no status: what follows would be framed as a body of nothing.
    if (code < 100) ec = http::error::bad_status;
    status = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, boost::string_view, boost::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {
    if (status >= 200) sink_->on_head(status);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::string_view body, error_code&) override {
    sink_->on_body(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::string_view body, error_code&) override {
    sink_->on_body(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  ResponseSink*& sink_;
};

namespace {
thread_local ResponseSink* current_sink = nullptr;
}  // namespace

ResponseFramer::ResponseFramer() { reset(); }
ResponseFramer::~ResponseFramer() = default;

void ResponseFramer::reset() {
  parser_ = std::make_unique<Parser>(current_sink);
  carry_.clear();
  state_ = State::Reading;
  keep_alive_ = false;
  started_ = false;
  surplus_ = false;
}

ResponseFramer::State ResponseFramer::feed(std::string_view bytes, ResponseSink& sink) {
  if (bytes.empty()) return state_;
  if (state_ != State::Reading) {
    surplus_ = true;
    return state_;
  }
  started_ = true;
  std::string_view input = bytes;
  if (!carry_.empty()) {
    // The two buffers take turns, so a carry costs no allocation once they have grown.
    carry_.append(bytes);
    carry_.swap(joined_);
    carry_.clear();
    input = joined_;
  }
  drive(input, sink);
  const std::string_view rest = input.substr(consumed_);
  if (state_ == State::Reading && rest.size() > FRAMING_CARRY_LIMIT) {
    // A chunk-size line, extension or trailer that never ends: not a response.
    state_ = State::Failed;
  } else if (state_ == State::Reading) {
    carry_.assign(rest);
  } else if (state_ == State::Done && !rest.empty()) {
    surplus_ = true;
  }
  return state_;
}

ResponseFramer::State ResponseFramer::drive(std::string_view bytes, ResponseSink& sink) {
  current_sink = &sink;
  consumed_ = 0;
  while (state_ == State::Reading) {
    error_code ec;
    const std::size_t n = parser_->put(
        boost::asio::const_buffer(bytes.data() + consumed_, bytes.size() - consumed_), ec);
    consumed_ += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      state_ = State::Failed;
      break;
    }
    if (parser_->is_done()) {
      if (parser_->status >= 200) {
        keep_alive_ = parser_->keep_alive();
        state_ = State::Done;
        break;
      }
      // An interim head (100 Continue, 103 Early Hints): the real one follows.
      parser_ = std::make_unique<Parser>(current_sink);
      continue;
    }
    if (n == 0 || consumed_ == bytes.size()) break;
  }
  current_sink = nullptr;
  return state_;
}

ResponseFramer::State ResponseFramer::end_of_input(ResponseSink& sink) {
  if (state_ != State::Reading) return state_;
  current_sink = &sink;
  error_code ec;
  parser_->put_eof(ec);
  current_sink = nullptr;
  state_ = !ec && parser_->is_done() && parser_->status >= 200 ? State::Done : State::Failed;
  keep_alive_ = false;
  return state_;
}

}  // namespace tavrin::transport
