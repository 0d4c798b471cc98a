// Reads of many sockets through one io_uring. Each socket handed to the ring has one multishot
// recvmsg outstanding: the kernel reads it whenever data arrives, into buffers the ring lends
// it, with the kernel's receive stamp. One wait then gathers every read that became ready, so a
// loop turn costs one system call however many sockets it reads.
//
// A ring belongs to the thread that opened it: every call but the destructor must come from
// that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "transport/stamp.h"

namespace tavrin::transport {

class RecvRing {
 public:
  struct Read {
    std::uint64_t token = 0;
    Received got;           // bytes: 0 at the end of input, -1 with `error`
    std::string_view data;  // valid until the next wait
    bool reading = true;    // false: the ring stopped reading this socket (end, error)
  };

  // A ring on this thread; null when the kernel cannot give one (io_uring disabled or too old
  // for multishot recvmsg and provided buffers).
  static std::unique_ptr<RecvRing> open();
  ~RecvRing();
  RecvRing(const RecvRing&) = delete;
  RecvRing& operator=(const RecvRing&) = delete;

  // Reads `fd` until `forget(token)`; its reads are reported under `token` (below 2^62).
  void read(int fd, std::uint64_t token);
  // Reports `token` (with no data) each time `fd` becomes readable; for a descriptor the
  // caller reads itself.
  void poll(int fd, std::uint64_t token);
  // Stops reporting `token`. Its socket may be closed at once.
  void forget(std::uint64_t token);
  // Waits at most `timeout_ms` (-1: no limit, 0: not at all) until something was read, and
  // returns every read since the last wait, oldest first per socket.
  const std::vector<Read>& wait(int timeout_ms);

 private:
  struct Impl;
  explicit RecvRing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::transport
