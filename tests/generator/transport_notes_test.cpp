// What the client says about the transport: once per cause, never the key.
#include "generator/transport_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::generator {
namespace {

TEST(TransportNotes, EachCauseOnceAndNeverTheKey) {
  std::vector<std::string> lines;
  // The sink copies the text, because a string_view does not own what it points to.
  TransportNotes notes("sk-secret", [&](std::string_view line) { lines.emplace_back(line); });
  notes.failure(7, "Failed to connect to 127.0.0.1 port 8000 after 0 ms: Couldn't connect");
  // Only the milliseconds differ from the call before, and no second line is expected: the cause
  // is the same although the text is not. The line that was written keeps the first call's 0 ms.
  notes.failure(7, "Failed to connect to 127.0.0.1 port 8000 after 3 ms: Couldn't connect");
  notes.failure(6, "Could not resolve host: engine.invalid");
  // The code is 7 again but the message is a new one, so it gets its own line; the code alone does
  // not make two failures the same. The key inside the text comes out as [key].
  notes.failure(7, "echo sk-secret");
  // The statuses alternate, so 401 must still be remembered after 403 has been reported, not just
  // compared with the last one seen.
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
  // Two keys back to back check that the search goes on right behind a replacement.
  std::string body = "bad key sk-secret; sk-secretsk-secret";
  notes.redact(body);
  EXPECT_EQ(body, "bad key [key]; [key][key]");
}

TEST(TransportNotes, WithoutAKeyTheRefusalAsksForOne) {
  std::vector<std::string> lines;
  TransportNotes notes("", [&](std::string_view line) { lines.emplace_back(line); });
  // With no key configured, the 401 line asks for one instead of saying that the key was not
  // accepted.
  notes.status(401);
  std::string body = "unchanged";
  notes.redact(body);
  EXPECT_EQ(body, "unchanged");
  EXPECT_EQ(lines, (std::vector<std::string>{"[bench] the engine answered HTTP 401 "
                                             "(Unauthorized): it wants an API key; set "
                                             "OPENAI_API_KEY to it\n"}));
}

}  // namespace
}  // namespace tavrin::generator
