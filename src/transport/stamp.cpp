/*
 * Reads a socket together with the kernel's receive time and places that time on the steady clock.
 * A caller asks for stamps on its socket, reads with receive_stamped, then hands the stamp and its
 * own read time to a ClockMap, which subtracts a measured offset and clamps the result.
 * keep_receive_stamps_on runs the same two socket calls on a loopback pair of its own until a byte
 * comes back stamped; that pair and its success flag are process-wide and guarded by one mutex.
 */
#include "transport/stamp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace tavrin::transport {

namespace {

std::chrono::nanoseconds realtime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A connected loopback TCP pair; the receiving end asks for stamps. Descriptors are -1 when
// the pair could not be made.
struct StampProbe {
  int receiver = -1;
  int sender = -1;
};

StampProbe open_probe() {
  StampProbe probe;
  // The listener exists only to build the pair: port 0 lets the kernel choose a free port, and
  // getsockname writes the choice back into `addr`, which connect then reads through `any`.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return probe;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const auto* any = reinterpret_cast<sockaddr*>(&addr);
  if (bind(listener, any, sizeof addr) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    probe.receiver = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listen backlog completes the handshake, so connect can return before accept4 runs and
    // one thread can make both ends.
    if (probe.receiver >= 0 && enable_receive_stamps(probe.receiver) &&
        connect(probe.receiver, any, sizeof addr) == 0) {
      probe.sender = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  close(listener);
  return probe;
}

bool probe_until_stamped(const StampProbe& probe, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  char byte = 0;
  for (;;) {
    // Each byte is read back before the next is sent, so a stamp found belongs to the byte just
    // sent. The limit is looked at only after an unstamped read, so even a limit of 0 gets one
    // try.
    if (send(probe.sender, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    Received r;
    do {
      r = receive_stamped(probe.receiver, &byte, 1);
    } while (r.bytes < 0 && r.error == EAGAIN);
    if (r.bytes != 1) return false;
    if (r.stamp) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool keep_receive_stamps_on(std::chrono::milliseconds limit) {
  static std::mutex mutex;
  static StampProbe probe;  // kept open: closing it could turn stamping off again
  static bool on = false;
  const std::lock_guard lock(mutex);
  if (on) return true;
  if (probe.sender < 0) {
    // A failed attempt can leave the receiver open without a sender; it is closed here before the
    // pair is replaced.
    if (probe.receiver >= 0) close(probe.receiver);
    probe = open_probe();
    if (probe.sender < 0) return false;
  }
  on = probe_until_stamped(probe, limit);
  return on;
}

void ClockMap::calibrate() {
  // The tightest of a few readings bracketed by the steady clock.
  std::chrono::nanoseconds best_width = std::chrono::nanoseconds::max();
  // The wall clock is read somewhere between the two steady readings, so taking the midpoint errs
  // by at most half the width: readings at 100 and 140 ns give 120, off by 20 at most.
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
  // std::clamp needs its lower bound not above its upper one. With `not_before` at 60 and
  // `read_at` at 50, both bounds become 50.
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
      // Copied out because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // An all-zero time counts as no stamp, leaving `stamp` empty.
      if (ts.tv_sec != 0 || ts.tv_nsec != 0) {
        out.stamp = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
  }
  return out;
}

}  // namespace tavrin::transport
