// Receive stamps: the kernel's receive time of the data a read returns (SO_TIMESTAMPNS), on the
// monotonic clock that latencies are measured with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace tavrin::transport {

using Clock = std::chrono::steady_clock;

// Maps the kernel's stamps (CLOCK_REALTIME) onto Clock. Both clocks run at the same rate, so
// one offset, taken once per measurement, maps every stamp; a stamp is never put after the
// moment it was read nor before `not_before`.
class ClockMap {
 public:
  ClockMap() { calibrate(); }
  // Measures the offset between the two clocks again (the wall clock may have been stepped).
  void calibrate();
  Clock::time_point to_steady(std::chrono::nanoseconds realtime, Clock::time_point read_at,
                              Clock::time_point not_before) const;

 private:
  std::chrono::nanoseconds offset_{0};  // realtime - steady
};

// Asks the kernel to stamp what arrives on `fd`. False when it cannot (then reads are stamped
// when they are made).
bool enable_receive_stamps(int fd);

// The kernel turns receive stamping on for the whole machine a moment after the first socket
// asks for it, and off again after the last one closes; until then TCP reads come unstamped.
// This holds one stamped loopback connection open for the life of the process and waits (up to
// `limit`) until a byte sent over it arrives stamped. True once stamps flow; false when the
// kernel never stamps, and then reads are stamped when they are made.
bool keep_receive_stamps_on(std::chrono::milliseconds limit = std::chrono::milliseconds(200));

struct Received {
  ssize_t bytes = 0;  // as recvmsg returns it: 0 at the end of input, -1 with `error`
  int error = 0;
  std::optional<std::chrono::nanoseconds> stamp;  // CLOCK_REALTIME of the newest segment read
};

// One recvmsg of up to `size` bytes into `buffer`, with the kernel's stamp when there is one.
Received receive_stamped(int fd, char* buffer, std::size_t size);

}  // namespace tavrin::transport
