// Many concurrent streaming requests from one thread, over libcurl's multi interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

// One request in flight and what arrived of it.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t slot = 0;           // caller's index
  std::uint64_t content_events = 0;
  std::uint64_t bytes = 0;
  Clock::time_point sent{};
  Clock::time_point first_content{};
  Clock::time_point last_content{};
  std::string carry;              // tail of the previous piece, for markers split across pieces
};

class StreamDriver {
 public:
  StreamDriver();
  ~StreamDriver();
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;

  // Starts POST `body` to `url` for `slot`.
  void start(std::size_t slot, const std::string& url, const std::string& body);
  // Drives transfers until `stop()` holds or none is left; `done` sees each finished one.
  // Transfers still running at the end are abandoned by the destructor.
  void run(const std::function<void(Transfer&, CURLcode)>& done, const std::function<bool()>& stop);
  std::size_t in_flight() const { return live_.size(); }

 private:
  CURLM* multi_;
  curl_slist* headers_;
  std::vector<std::string> bodies_;  // kept alive per slot while its transfer runs
  std::unordered_set<Transfer*> live_;
};

// Raises the open-descriptor limit to the hard limit; returns the new soft limit.
std::uint64_t raise_descriptor_limit();

}  // namespace tavrin::bench
