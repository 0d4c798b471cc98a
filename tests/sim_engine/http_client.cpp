/*
 * Runs one blocking HTTP request through libcurl and records the answer for the tests. While the
 * transfer runs, a callback collects the body in pieces with their arrival times; the helpers then
 * derive delays and event lines from that record. Failures are reported in the result's code, not
 * thrown.
 */
#include "http_client.h"

#include <mutex>

namespace tavrin::testing {

namespace {

// Must return the full byte count, since libcurl aborts the transfer on any other value.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* f = static_cast<Fetched*>(user);
  f->body.append(data, size * count);
  f->pieces.emplace_back(data, size * count);
  f->arrivals.push_back(std::chrono::steady_clock::now());
  return size * count;
}

}  // namespace

Fetched fetch(const std::string& url, const std::string& body, const FetchOptions& options) {
  static std::once_flag once;
  // Tests call fetch from several threads, so the global setup must run exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  for (const auto& line : options.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!body.empty() || !options.headers.empty()) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) {
    // libcurl does not copy this buffer, so `body` must live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  f.sent = std::chrono::steady_clock::now();
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return f;
}

double ms_to_first_piece(const Fetched& f) {
  if (f.arrivals.empty()) return 0;
  return std::chrono::duration<double, std::milli>(f.arrivals.front() - f.sent).count();
}

double ms_to_last_piece(const Fetched& f) {
  if (f.arrivals.empty()) return 0;
  return std::chrono::duration<double, std::milli>(f.arrivals.back() - f.sent).count();
}

std::vector<std::string> data_lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    // A last line cut off without a newline still counts.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace tavrin::testing
