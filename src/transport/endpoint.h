// Where a request goes, from its URL: the origin that connections are pooled by and the head
// of an HTTP/1.1 request to it.
#pragma once

#include <optional>
#include <string>

namespace tavrin::transport {

struct Endpoint {
  std::string origin;  // "scheme://host:port", the pool's key
  std::string target;  // path and query, at least "/"
  std::string host;    // the Host header's value
};

// The endpoint of an http or https `url`; none with libcurl's code and text in `code` and
// `error` when the URL cannot be used.
std::optional<Endpoint> parse_endpoint(const std::string& url, int& code, std::string& error);

}  // namespace tavrin::transport
