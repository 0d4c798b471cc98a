// What the client says about the transport: once per cause, never the key.
#include "client/transport_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::client {
namespace {

TEST(TransportNotes, EachCauseOnceAndNeverTheKey) {
  std::vector<std::string> lines;
  TransportNotes notes("sk-secret", [&](std::string_view line) { lines.emplace_back(line); });
  notes.failure(7, "Failed to connect to 127.0.0.1 port 8000 after 0 ms: Couldn't connect");
  notes.failure(7, "Failed to connect to 127.0.0.1 port 8000 after 3 ms: Couldn't connect");
  notes.failure(6, "Could not resolve host: engine.invalid");
  notes.failure(7, "echo sk-secret");
  for (int i = 0; i < 3; ++i) {
    notes.status(401);
    notes.status(403);
    notes.status(500);  // no line: an engine failure, reported with the samples
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[bench] transport failure: Failed to connect to 127.0.0.1 port 8000 "
                       "after 0 ms: Couldn't connect\n",
                       "[bench] transport failure: Could not resolve host: engine.invalid\n",
                       "[bench] transport failure: echo [key]\n",
                       "[bench] the engine answered HTTP 401 (Unauthorized): it does not accept "
                       "the key in OPENAI_API_KEY\n",
                       "[bench] the engine answered HTTP 403 (Forbidden): it does not accept the "
                       "key in OPENAI_API_KEY\n",
                   }));
  std::string body = "bad key sk-secret; sk-secretsk-secret";
  notes.redact(body);
  EXPECT_EQ(body, "bad key [key]; [key][key]");
}

// Each status other than 401 and 403 once, with the first line of its text.
TEST(TransportNotes, EachErrorStatusOnceWithItsFirstLine) {
  std::vector<std::string> lines;
  TransportNotes notes("sk-secret", [&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 2; ++i) {
    notes.error_answer(502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>");
    notes.error_answer(503, "\n\n  {\"error\":\"busy\"}  \nsecond line");
    notes.error_answer(500, "");
    notes.error_answer(401, "no");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[bench] the engine answered HTTP 502: 502 Bad Gateway\n",
                       "[bench] the engine answered HTTP 503: {\"error\":\"busy\"}\n",
                       "[bench] the engine answered HTTP 500 with no text\n",
                       "[bench] the engine answered HTTP 401 (Unauthorized): it does not accept "
                       "the key in OPENAI_API_KEY\n",
                   }));
}

// The key is masked in the text as it is shown: after the tags that split it are dropped, and
// at the cut of a long line.
TEST(TransportNotes, ErrorTextIsMaskedAsItIsShown) {
  std::vector<std::string> lines;
  TransportNotes notes("sk-secret", [&](std::string_view line) { lines.emplace_back(line); });
  notes.error_answer(500, "<html><title>bad key sk-sec<b></b>ret</title></html>");
  notes.error_answer(502, std::string(195, 'x') + "sk-secret");
  notes.error_answer(503, "{\"error\": \"bad key sk\\u002dsecret\"}");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[bench] the engine answered HTTP 500: bad key [key]\n",
                       "[bench] the engine answered HTTP 502: " + std::string(195, 'x') +
                           "[key]\n",
                       "[bench] the engine answered HTTP 503: {\"error\": \"bad key [key]\"}\n",
                   }));
}

// A key that markup cut into pieces shorter than eight characters is masked on every line
// that shows the engine's text: an error answer's and a stream's error event's (the Responses
// API's "error" event among them), whatever the markup.
TEST(TransportNotes, KeyCutByMarkupIsMaskedOnEveryLine) {
  const std::string key = "sk-0123456789abcdef";
  const std::vector<std::string> texts = {
      "<html><body>bad key sk-012<b>3456</b>789a<i>bcdef</i></body></html>",
      "invalid_api_key: bad key sk-012<b>3456</b>789a<i>bcdef</i>",
      "invalid_api_key: bad key sk-012\\u003cb\\u003e3456789a\\u003c/b\\u003ebcdef",
      "invalid_api_key: bad key sk-012&lt;b&gt;3456789a&lt;/b&gt;bcdef",
  };
  for (const std::string& text : texts) {
    std::vector<std::string> lines;
    TransportNotes notes(key, [&](std::string_view line) { lines.emplace_back(line); });
    std::string body = text;
    notes.redact_error_body(body);  // as the client keeps it
    notes.error_answer(500, body);
    notes.engine_error(body);
    ASSERT_EQ(lines.size(), 2u) << text;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("bad key [key]"), std::string::npos) << line;
      for (const char* piece : {"sk-012", "3456", "789a", "bcdef"}) {
        EXPECT_EQ(line.find(piece), std::string::npos) << piece << " in " << line;
      }
    }
  }
}

TEST(TransportNotes, FirstTextLine) {
  struct Case {
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"  \r\n\t\n first \r\nsecond", "first"},
      {"a < b > c", "a < b > c"},  // not markup: kept as it is
      {"<p>\n<b></b>\n<h1>Gone</h1>", "Gone"},
      {std::string(250, 'x'), std::string(200, 'x') + "..."},
      // Cut at a character boundary.
      {std::string(199, 'x') + "\xc3\xa9", std::string(199, 'x') + "..."},
      {"", ""},
      {"<html></html>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(first_text_line(c.body), c.line) << c.body;
}

// The key masked before the cut, and a tail that begins the key masked after it: wherever the
// key falls across the cut, no piece of it is left.
TEST(TransportNotes, KeyAcrossTheCutIsMaskedWhole) {
  const std::string key = "sk-0123456789abcdef";
  constexpr std::size_t kLimit = 64;
  for (std::size_t before = 0; before <= key.size(); ++before) {
    SCOPED_TRACE(before);
    // Read with a little more than is kept: the key is seen whole.
    std::string read = std::string(kLimit - before, 'x') + key + "yy";
    mask_key(read, key, kLimit);
    EXPECT_LE(read.size(), kLimit);
    EXPECT_EQ(read.find("sk-0"), std::string::npos) << read;
    // Read up to a limit inside the key, two bytes past the cut: the tail that begins the key
    // goes.
    if (before + 2 >= key.size()) continue;
    std::string cut = std::string(kLimit - before, 'x') + key.substr(0, before + 2);
    mask_key(cut, key, kLimit);
    EXPECT_EQ(cut, std::string(kLimit - before, 'x') + (before > 0 ? "[key]" : "")) << cut;
  }
  // A body that was not cut keeps a tail that merely looks like the key's beginning.
  std::string whole = "ends in sk";
  mask_key(whole, key, kLimit);
  EXPECT_EQ(whole, "ends in sk");
  // Without a key, only the cut.
  std::string plain(100, 'z');
  mask_key(plain, "", kLimit);
  EXPECT_EQ(plain, std::string(kLimit, 'z'));
}

TEST(TransportNotes, WithoutAKeyTheRefusalAsksForOne) {
  std::vector<std::string> lines;
  TransportNotes notes("", [&](std::string_view line) { lines.emplace_back(line); });
  notes.status(401);
  std::string body = "unchanged";
  notes.redact(body);
  EXPECT_EQ(body, "unchanged");
  EXPECT_EQ(lines, (std::vector<std::string>{"[bench] the engine answered HTTP 401 "
                                             "(Unauthorized): it wants an API key; set "
                                             "OPENAI_API_KEY to it\n"}));
}

}  // namespace
}  // namespace tavrin::client
