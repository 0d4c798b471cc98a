#include "transport/stamp.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::transport {

namespace {

std::chrono::nanoseconds realtime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void ClockMap::calibrate() {
  // The tightest of a few readings bracketed by the steady clock.
  std::chrono::nanoseconds best_width = std::chrono::nanoseconds::max();
  for (int i = 0; i < 7; ++i) {
    const Clock::time_point before = Clock::now();
    const std::chrono::nanoseconds real = realtime_now();
    const Clock::time_point after = Clock::now();
    const std::chrono::nanoseconds width = after - before;
    if (width < best_width) {
      best_width = width;
      const auto middle = before.time_since_epoch() + width / 2;
      offset_ = real - std::chrono::duration_cast<std::chrono::nanoseconds>(middle);
    }
  }
}

Clock::time_point ClockMap::to_steady(std::chrono::nanoseconds realtime, Clock::time_point read_at,
                                      Clock::time_point not_before) const {
  const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(realtime - offset_)};
  return std::clamp(at, std::min(not_before, read_at), read_at);
}

bool enable_receive_stamps(int fd) {
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
}

Received receive_stamped(int fd, char* buffer, std::size_t size) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Received out;
  out.bytes = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (out.bytes < 0) {
    out.error = errno;
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec != 0 || ts.tv_nsec != 0) {
        out.stamp = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
  }
  return out;
}

}  // namespace tavrin::transport
