// The key never shown: as it is, escaped, split by markup, in pieces, or across a cut.
#include "console/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "support/capture.h"

namespace {

namespace console = tavrin::console;

const std::string kKey = "sk-0123456789abcdef/XY";

// No piece of the key of console::SECRET_PIECE characters is left in `text`.
::testing::AssertionResult no_piece(const std::string& text) {
  for (std::size_t i = 0; i + console::SECRET_PIECE <= kKey.size(); ++i) {
    if (text.find(kKey.substr(i, console::SECRET_PIECE)) != std::string::npos) {
      return ::testing::AssertionFailure() << "piece at " << i << " in: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(MaskSecret, EveryWayOfWritingTheKey) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"key " + kKey + " end", "key [key] end"},
      {kKey + kKey, "[key][key]"},
      // JSON, C, percent and HTML escapes of one character or of all, hex in either case.
      {"\"sk\\u002d0123456789abcdef\\/XY\"", "\"[key]\""},
      {"sk\\u002D0123456789abcdef\\u002fXY", "[key]"},
      {"sk\\x2d0123456789abcdef%2FXY", "[key]"},
      {"sk&#45;0123456789abcdef&#x2f;XY.", "[key]."},
      {"sk%2d0123456789abcdef/XY", "[key]"},
      // Split by markup: the key goes whole, the tags inside it too. Cut short by a gateway:
      // each piece of eight or more goes.
      {"<b>sk-0123456</b><i>789abcdef/XY</i>", "<b>[key]</i>"},
      {"Incorrect key sk-0123456*****", "Incorrect key [key]*****"},
      // Shorter pieces are common text.
      {"sk-0123 and abcdef", "sk-0123 and abcdef"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    console::mask_secret(text, kKey);
    EXPECT_EQ(text, c.masked) << c.text;
    EXPECT_TRUE(no_piece(text));
  }
  std::string unchanged = "nothing " + kKey;
  console::mask_secret(unchanged, "");
  EXPECT_EQ(unchanged, "nothing " + kKey);
}

// Cut inside an escaped key: the tail that begins it goes too.
TEST(MaskSecret, EscapedTailAtTheCut) {
  std::string text = "xxxx sk\\u002d0123";
  console::mask_secret(text, kKey, 16);
  EXPECT_EQ(text, "xxxx [key]");
  std::string escape_cut = "xxxx sk\\u002d0123";
  console::mask_secret(escape_cut, kKey, 12);  // "xxxx sk\u00": the escape itself is cut
  EXPECT_TRUE(no_piece(escape_cut));
}

// Several secrets in one mask: each masked wherever it stands, whole or in pieces of eight or
// more, and only there.
TEST(SecretMask, SeveralSecretsWhereverTheyStand) {
  const std::string a = "ABCDEFGHIJKLMNOP";
  const std::string b = "KLMNOPqrstuvwxyz";  // its head is a's tail
  const std::string c = "s3cr3t";            // shorter than a piece: masked only whole
  const console::SecretMask mask({a, b, c, ""});
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {a + " at the start", "[key] at the start"},
      {"at the end " + b, "at the end [key]"},
      {a + b, "[key][key]"},
      {"ABCDEFGHIJKLMNOPqrstuvwxyz", "[key]"},  // a and b overlapping: one mark
      {a + "," + a + "," + a, "[key],[key],[key]"},
      {"x" + c + "y" + c, "x[key]y[key]"},
      {"s3cr3 s3cr3T ABCDEFG qrstuvw", "s3cr3 s3cr3T ABCDEFG qrstuvw"},
      {"piece GHIJKLMN of a, then uvwxyz", "piece [key] of a, then uvwxyz"},
      {"ABCD%45FGHIJK and qrs&#116;uvwxyz", "[key] and [key]"},
      {"", ""},
  };
  for (const Case& k : cases) {
    std::string text = k.text;
    mask.mask(text);
    EXPECT_EQ(text, k.masked) << k.text;
  }
}

// A value long enough that masking it piece by piece against every place of the text would
// show: the result is still exact, at the start, at the end and across a cut.
TEST(SecretMask, LongValueAtEveryEnd) {
  std::string value;
  for (int i = 0; value.size() < 16 * 1024; ++i) value += std::to_string(i * 7919) + "-";
  const console::SecretMask mask({value});
  std::string text = value + " middle " + value;
  mask.mask(text);
  EXPECT_EQ(text, "[key] middle [key]");
  std::string cut = std::string(100, '.') + value.substr(0, 6);  // a read that stopped in it
  mask.mask(cut, 104);
  EXPECT_EQ(cut, std::string(100, '.') + "[key]");
}

// A key that markup cut into pieces shorter than eight characters is masked whole once the
// tags are passed over: raw tags, tags written as JSON escapes or HTML references.
TEST(SecretMask, KeyCutByMarkupIntoShortPieces) {
  const std::vector<std::string> texts = {
      "<p>sk-0123<b>456789a</b>bcdef/XY</p>",
      "sk-01<i></i>23456<span class=\"k\">789ab</span>cdef/XY",
      "{\"message\": \"sk-0123\u003cb\u003e456789a\u003c/b\u003ebcdef/XY\"}",
      "sk-0123&lt;b&gt;456789a&lt;/b&gt;bcdef/XY",
  };
  for (const std::string& t : texts) {
    std::string text = t;
    console::mask_secret(text, kKey);
    EXPECT_NE(text.find("[key]"), std::string::npos) << text;
    for (const char* piece : {"sk-01", "456", "789", "bcdef"}) {
      EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in " << text;
    }
  }
  // A "<" that opens no tag is text: the key after it is masked and the rest is kept.
  std::string plain = "a < b and " + kKey;
  console::mask_secret(plain, kKey);
  EXPECT_EQ(plain, "a < b and [key]");
}

// Every line written through the console is masked, before and after its escaping.
TEST(MaskSecret, ConsoleLinesNeverShowTheKey) {
  console::set_secret(kKey);
  const std::string err = tavrin::testing::captured_stderr([] {
    console::write_line("[bench] plain " + kKey + "\n");
    console::write_line("[bench] escaped sk\\u002d0123456789abcdef\\/XY\n");
    console::write_line("[bench] control " + kKey.substr(0, 10) + "\n" + kKey.substr(10) + "\n");
    // The probe's failure line shows the engine's body as it came, markup and all.
    console::write_line("[bench] harness failure: probe request failed with HTTP 500: "
                        "<html><b>sk-0123</b><i>456789a</i>bcdef/XY</html>\n");
  });
  console::set_secret("");
  EXPECT_TRUE(no_piece(err));
  EXPECT_EQ(err,
            "[bench] plain [key]\n[bench] escaped [key]\n[bench] control [key]\\n[key]\n"
            "[bench] harness failure: probe request failed with HTTP 500: <html><b>[key]</html>\n");
}

// A URL is shown without the user and password of its authority; an "@" after the host (path,
// query, fragment) is not a credential.
TEST(WithoutCredentials, CutsOnlyTheAuthoritysUser) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host:8000/metrics", "http://host:8000/metrics"},
      {"https://user:secret@host/metrics", "https://host/metrics"},
      {"http://token@host", "http://host"},
      {"http://host/metrics?next=a@b", "http://host/metrics?next=a@b"},
      {"http://host?next=a@b", "http://host?next=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"u:p@host/v1", "host/v1"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(console::without_credentials(url), shown) << url;
}

}  // namespace
