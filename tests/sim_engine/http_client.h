// A blocking libcurl client for the engine's tests: the whole response, or how it failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace tavrin::testing {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;  // the decoded body as far as it arrived
  // Bodies as they were handed over by the transport, each with its arrival time.
  std::vector<std::string> pieces;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::chrono::steady_clock::time_point sent;
};

struct FetchOptions {
  std::string ca_file;      // verify HTTPS against this CA
  long timeout_ms = 20000;  // whole transfer
  std::vector<std::string> headers{};  // further request header lines, e.g. "X-Tenant: blue"
};

// Milliseconds from sending to the first / the last body piece (0 when none arrived).
double ms_to_first_piece(const Fetched& f);
double ms_to_last_piece(const Fetched& f);

// POST `body` (empty: GET) to `url` with content-type application/json.
Fetched fetch(const std::string& url, const std::string& body, const FetchOptions& options = {});

// The payloads of the "data:" lines of an event stream, in order.
std::vector<std::string> data_lines(const std::string& body);

}  // namespace tavrin::testing
