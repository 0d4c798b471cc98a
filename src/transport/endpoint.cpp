/*
 * Splits a request URL with libcurl's parser into the pool key, the request target and the Host
 * value, or gives libcurl's error code and a text when it cannot be used.
 */
#include "transport/endpoint.h"

#include <curl/curl.h>

#include <memory>

namespace tavrin::transport {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL; none when it is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // libcurl allocated the text, so curl_free releases it once the copy is returned.
  const std::unique_ptr<char, TextFree> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<Endpoint> parse_endpoint(const std::string& url, int& code, std::string& error) {
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    code = CURLE_URL_MALFORMAT;
    error = url.empty() ? "No URL set" : "URL using bad/illegal format or missing URL";
    return std::nullopt;
  }
  const auto scheme = part(parsed.get(), CURLUPART_SCHEME);
  const auto host = part(parsed.get(), CURLUPART_HOST);
  // The scheme's default stands in for a missing port, so http to host h gets the same origin with
  // no port as with :80, and both share pooled connections.
  const auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    code = CURLE_UNSUPPORTED_PROTOCOL;
    error = "Protocol \"" + scheme.value_or("") + "\" not supported";
    return std::nullopt;
  }
  if (!host || !port) {
    code = CURLE_URL_MALFORMAT;
    error = "URL using bad/illegal format or missing URL";
    return std::nullopt;
  }
  Endpoint out;
  out.origin = *scheme + "://" + *host + ":" + *port;
  out.target = part(parsed.get(), CURLUPART_PATH).value_or("/");
  if (out.target.empty()) out.target = "/";
  // The fragment is not asked for, so it never reaches the request line.
  if (const auto query = part(parsed.get(), CURLUPART_QUERY)) out.target += "?" + *query;
  // Asked again without the default: h stays h, while h:8080 keeps its port.
  const auto explicit_port = part(parsed.get(), CURLUPART_PORT);
  out.host = explicit_port ? *host + ":" + *explicit_port : *host;
  return out;
}

}  // namespace tavrin::transport
