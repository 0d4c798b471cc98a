// The header lines every request carries: one User-Agent, whatever the case of the caller's.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/http_client.h"

namespace tavrin::client {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> named(const std::vector<std::string>& lines, const char* name) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (strncasecmp(l.c_str(), name, std::strlen(name)) == 0 && l[std::strlen(name)] == ':') {
      out.push_back(l);
    }
  }
  return out;
}

TEST(HeaderLines, TheCallersUserAgentReplacesTheHarnesssInAnyCase) {
  for (const char* name : {"User-Agent", "user-agent", "USER-AGENT", "User-agent", "uSeR-aGeNt"}) {
    const std::vector<std::string> lines =
        header_lines(Headers{{"X-Tenant", "blue"}, {name, "gateway-probe/2"}}, "sk-1");
    EXPECT_EQ(named(lines, "user-agent"),
              std::vector<std::string>{std::string(name) + ": gateway-probe/2"})
        << name;
    EXPECT_EQ(named(lines, "authorization"),
              std::vector<std::string>{"Authorization: Bearer sk-1"});
    EXPECT_EQ(named(lines, "x-tenant"), std::vector<std::string>{"X-Tenant: blue"});
  }
  // Without one of the caller's, the harness's own; without a key, no Authorization.
  const std::vector<std::string> plain = header_lines(Headers{{"X-User-Agent", "no"}}, "");
  EXPECT_EQ(named(plain, "user-agent"),
            std::vector<std::string>{"User-Agent: " + std::string(user_agent())});
  EXPECT_TRUE(named(plain, "authorization").empty());
}

}  // namespace
}  // namespace tavrin::client
