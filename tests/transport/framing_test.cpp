// HTTP/1.1 framing from fixed byte scripts, cut into reads at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/framing.h"

namespace tavrin::transport {
namespace {

using State = ResponseFramer::State;

// Gathers what the framer hands out so it can be compared after the last read. Body pieces are
// joined, so where a body was cut leaves no trace, while each head keeps its own entry: an interim
// head that reached the sink would show as an extra status.
struct Collect : ResponseSink {
  std::vector<std::uint16_t> heads;
  std::string body;
  void on_head(std::uint16_t status) override { heads.push_back(status); }
  void on_body(std::string_view bytes) override { body.append(bytes); }
};

struct Outcome {
  State state = State::Reading;
  std::vector<std::uint16_t> heads;
  std::string body;
  bool keep_alive = false;
  bool surplus = false;
};

// Feeds `bytes` in reads of at most `piece` bytes (0: one read), then, when `eof`, the end of
// input.
Outcome frame(const std::string& bytes, std::size_t piece, bool eof) {
  ResponseFramer framer;
  Collect sink;
  Outcome out;
  // Zero becomes the whole length, which gives the loop a single read. For empty input the step
  // stays zero, but the loop condition is false at once and nothing is fed.
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // Feeding goes on after Done or Failed and the last state wins. With small reads, "status
    // below 100" therefore shows that the valid response behind the bad head does not revive the
    // framer.
    out.state = framer.feed(std::string_view(bytes).substr(at, piece), sink);
  }
  if (eof) out.state = framer.end_of_input(sink);
  out.heads = sink.heads;
  out.body = sink.body;
  out.keep_alive = framer.keep_alive();
  out.surplus = framer.surplus();
  return out;
}

TEST(Framing, ScriptsInEveryCut) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool eof;  // the peer closes after the bytes
    State state;
    std::vector<std::uint16_t> heads;
    std::string body;
    bool keep_alive;
  };
  // Chunk sizes are hexadecimal: in "closed mid-chunk" the size a asks for ten bytes and five
  // arrive, so the close fails a body already partly delivered. The "interim heads" row expects
  // the 200 alone, neither 100 nor 103.
  const Case cases[] = {
      {"status below 100", "HTTP/1.1 050 Odd\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabc", true,
       State::Failed, {}, "", false},
      {"chunked", chunked_head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, State::Done,
       {200}, "hello world", true},
      {"chunk extensions", chunked_head + "5;name=value\r\nhello\r\n0;last\r\n\r\n", false,
       State::Done, {200}, "hello", true},
      {"trailers", chunked_head + "3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n", false,
       State::Done, {200}, "abc", true},
      {"interim heads", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
       chunked_head + "2\r\nok\r\n0\r\n\r\n", false, State::Done, {200}, "ok", true},
      {"content-length error body",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", false, State::Done,
       {503}, "busy", true},
      {"empty content-length", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Done, {204}, "",
       true},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: x\n\n", true,
       State::Done, {200}, "data: x\n\n", false},
      {"HTTP/1.0 without length", "HTTP/1.0 200 OK\r\n\r\nabc", true, State::Done, {200}, "abc",
       false},
      {"closed mid-chunk", chunked_head + "a\r\nhello", true, State::Failed, {200}, "hello", false},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-Le", true, State::Failed, {}, "", false},
      {"closed before content-length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
       State::Failed, {200}, "abc", false},
      {"bad chunk size", chunked_head + "zz\r\nhello\r\n", false, State::Failed, {200}, "", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::Failed, {}, "", false},
  };
  for (const Case& c : cases) {
    // Reads of one byte put a cut at every position. Reads of 50 instead join parts: the chunked
    // head is 47 bytes, so its first read also carries three bytes of chunk framing.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                                    std::size_t{3}, std::size_t{7}, std::size_t{50}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      const Outcome o = frame(c.bytes, piece, c.eof);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.heads, c.heads);
      EXPECT_EQ(o.body, c.body);
      // A failed response has no meaningful keep-alive, so the false in the Failed rows is not
      // compared.
      if (c.state == State::Done) {
        EXPECT_EQ(o.keep_alive, c.keep_alive);
      }
    }
  }
}

TEST(Framing, BytesAfterTheResponseAreSurplusAndResetStartsOver) {
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ResponseFramer framer;
  Collect sink;
  EXPECT_FALSE(framer.started());
  // The eight extra bytes leave the state at Done; surplus() is what tells the caller they came.
  EXPECT_EQ(framer.feed(one + "HTTP/1.1", sink), State::Done);
  EXPECT_TRUE(framer.started());
  EXPECT_TRUE(framer.surplus());
  framer.reset();
  EXPECT_FALSE(framer.started());
  EXPECT_EQ(framer.feed(one, sink), State::Done);
  EXPECT_FALSE(framer.surplus());
  // The sink is not cleared by reset(), so each response adds its own "ok".
  EXPECT_EQ(sink.body, "okok");
}

// Framing that never ends (a chunk extension, a chunk-size line, trailers, a head without its
// blank line) fails once the framer has kept FRAMING_CARRY_LIMIT bytes, never later: the bytes
// a connection holds stay bounded.
TEST(Framing, EndlessFramingFailsAtTheBound) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char fill;
  };
  const Case cases[] = {
      {"extension", chunked + "5;ext=", 'x'},
      {"size line", chunked + "5     ", ' '},
      {"trailers", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", 'y'},
      {"head", "HTTP/1.1 200 OK\r\nX-Long: ", 'z'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseFramer framer;
    Collect sink;
    State state = framer.feed(c.start, sink);
    std::size_t fed = c.start.size();
    const std::string filler(4096, c.fill);
    // The second condition ends the loop for a framer that never fails, so the test reports a
    // wrong state instead of hanging.
    while (state == State::Reading && fed < 16 * FRAMING_CARRY_LIMIT) {
      state = framer.feed(filler, sink);
      fed += filler.size();
    }
    EXPECT_EQ(state, State::Failed);
    // Failure shows at the end of a 4096-byte read, so the total may pass the limit by part of a
    // filler. The second filler leaves room for start bytes that were parsed and not kept.
    EXPECT_LE(fed, FRAMING_CARRY_LIMIT + 2 * filler.size());
  }
}

}  // namespace
}  // namespace tavrin::transport
