#include "transport/ring.h"

#include <liburing.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <unordered_map>

namespace tavrin::transport {

namespace {

// Buffers the kernel reads into, mapped in at once: a buffer first touched on a read would cost
// that read a page fault. A turn that finds them all taken leaves the rest of its ready sockets
// to the next turn, which reads them with the stamps they arrived with.
constexpr unsigned kBuffers = 256;  // a power of two
constexpr unsigned kBufferSize = 2048;
constexpr unsigned kSubmissions = 256;
constexpr unsigned kCompletions = 8192;
constexpr std::uint16_t kGroup = 0;
// The user data of cancellations, whose completions say nothing.
constexpr std::uint64_t kCancelTag = ~std::uint64_t{0};
// The token of the pair a new ring is tried on; the callers' tokens are below 2^62.
constexpr std::uint64_t kTrialToken = (std::uint64_t{1} << 62) + 1;

std::optional<std::chrono::nanoseconds> stamp_of(io_uring_recvmsg_out* out, msghdr* shape) {
  for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, shape); c != nullptr;
       c = io_uring_recvmsg_cmsg_nexthdr(out, shape, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return std::nullopt;
}

RecvRing::Read failed_read(std::uint64_t token, int error) {
  RecvRing::Read r;
  r.token = token;
  r.got.bytes = -1;
  r.got.error = error;
  r.reading = false;
  return r;
}

}  // namespace

struct RecvRing::Impl {
  struct Watch {
    int fd = -1;
    bool poll = false;
  };

  io_uring ring{};
  bool ring_up = false;
  io_uring_buf_ring* lent = nullptr;  // the buffers offered to the kernel
  std::size_t lent_bytes = 0;
  char* buffers = nullptr;  // kBuffers of kBufferSize
  bool registered = false;
  msghdr shape{};  // what each read's buffer holds besides data: the stamp's room
  std::unordered_map<std::uint64_t, Watch> watched;
  std::vector<Read> reads;
  std::vector<std::uint16_t> held;  // buffers of the last wait's reads, given back at the next

  ~Impl() {
    if (registered) io_uring_unregister_buf_ring(&ring, kGroup);
    if (ring_up) io_uring_queue_exit(&ring);
    if (lent) munmap(lent, lent_bytes);
    if (buffers) munmap(buffers, std::size_t{kBuffers} * kBufferSize);
  }

  bool init();
  io_uring_sqe* sqe();
  void arm(std::uint64_t token, const Watch& w);
  void give_back();
  void take(const io_uring_cqe& cqe);
  void take_data(std::uint64_t token, const io_uring_cqe& cqe, bool more);
};

bool RecvRing::Impl::init() {
  io_uring_params p{};
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  p.cq_entries = kCompletions;
  if (io_uring_queue_init_params(kSubmissions, &ring, &p) < 0) {
    p = io_uring_params{};
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = kCompletions;
    if (io_uring_queue_init_params(kSubmissions, &ring, &p) < 0) return false;
  }
  ring_up = true;
  if ((p.features & IORING_FEAT_EXT_ARG) == 0) return false;  // waits with a timeout need it

  lent_bytes = kBuffers * sizeof(io_uring_buf);
  void* mem = mmap(nullptr, lent_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mem == MAP_FAILED) return false;
  lent = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(lent);
  reg.ring_entries = kBuffers;
  reg.bgid = kGroup;
  if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) return false;
  registered = true;
  io_uring_buf_ring_init(lent);
  void* space = mmap(nullptr, std::size_t{kBuffers} * kBufferSize, PROT_READ | PROT_WRITE,
                     MAP_ANONYMOUS | MAP_PRIVATE | MAP_POPULATE, -1, 0);
  if (space == MAP_FAILED) return false;
  buffers = static_cast<char*>(space);
  for (unsigned i = 0; i < kBuffers; ++i) held.push_back(static_cast<std::uint16_t>(i));
  give_back();
  shape.msg_controllen = CMSG_SPACE(sizeof(timespec));
  return true;
}

io_uring_sqe* RecvRing::Impl::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring);
  while (s == nullptr) {  // the queue is full: hand it to the kernel
    io_uring_submit_and_get_events(&ring);
    s = io_uring_get_sqe(&ring);
  }
  return s;
}

void RecvRing::Impl::arm(std::uint64_t token, const Watch& w) {
  io_uring_sqe* s = sqe();
  if (w.poll) {
    io_uring_prep_poll_multishot(s, w.fd, POLLIN);
  } else {
    io_uring_prep_recvmsg_multishot(s, w.fd, &shape, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kGroup;
  }
  io_uring_sqe_set_data64(s, token);
}

void RecvRing::Impl::give_back() {
  const int mask = io_uring_buf_ring_mask(kBuffers);
  int offset = 0;
  for (const std::uint16_t id : held) {
    io_uring_buf_ring_add(lent, buffers + std::size_t{id} * kBufferSize, kBufferSize, id,
                          mask, offset++);
  }
  io_uring_buf_ring_advance(lent, offset);
  held.clear();
}

void RecvRing::Impl::take(const io_uring_cqe& cqe) {
  const std::uint64_t token = cqe.user_data;
  const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
  const auto it = watched.find(token);
  if (token == kCancelTag || it == watched.end()) {
    // A read that was under way when its socket was forgotten.
    if (cqe.flags & IORING_CQE_F_BUFFER) held.push_back(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    return;
  }
  if (it->second.poll) {
    if (!more) arm(token, it->second);
    Read r;
    r.token = token;
    reads.push_back(r);
    return;
  }
  if (cqe.res == -ENOBUFS) {  // read it again once this turn's buffers are back
    if (!more) arm(token, it->second);
    return;
  }
  if (cqe.res < 0) {
    watched.erase(it);
    reads.push_back(failed_read(token, -cqe.res));
    return;
  }
  take_data(token, cqe, more);
}

void RecvRing::Impl::take_data(std::uint64_t token, const io_uring_cqe& cqe, bool more) {
  const std::uint16_t id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  held.push_back(id);
  char* buffer = buffers + std::size_t{id} * kBufferSize;
  io_uring_recvmsg_out* out = io_uring_recvmsg_validate(buffer, cqe.res, &shape);
  if (out == nullptr) {
    watched.erase(token);
    reads.push_back(failed_read(token, EIO));
    return;
  }
  const unsigned length = io_uring_recvmsg_payload_length(out, cqe.res, &shape);
  Read r;
  r.token = token;
  r.got.bytes = static_cast<ssize_t>(length);
  r.got.stamp = stamp_of(out, &shape);
  r.data = {static_cast<const char*>(io_uring_recvmsg_payload(out, &shape)), length};
  if (!more) {
    if (length == 0) {  // the end of input
      r.reading = false;
      watched.erase(token);
    } else {  // the kernel stopped early (its completions overflowed): read on
      arm(token, watched[token]);
    }
  }
  reads.push_back(r);
}

RecvRing::RecvRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecvRing::~RecvRing() = default;

std::unique_ptr<RecvRing> RecvRing::open() {
  auto impl = std::make_unique<Impl>();
  if (!impl->init()) return nullptr;
  std::unique_ptr<RecvRing> ring(new RecvRing(std::move(impl)));
  // Multishot recvmsg with provided buffers is what the ring is for; try it on a local pair.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  ring->read(pair[0], kTrialToken);
  bool works = false;
  if (write(pair[1], "x", 1) == 1) {
    for (int i = 0; i < 3 && !works; ++i) {
      for (const Read& r : ring->wait(100)) works = works || (r.got.bytes == 1 && r.reading);
    }
  }
  ring->forget(kTrialToken);
  ring->wait(0);
  close(pair[0]);
  close(pair[1]);
  if (!works) return nullptr;
  ring->impl_->reads.clear();
  return ring;
}

void RecvRing::read(int fd, std::uint64_t token) {
  const Impl::Watch w{.fd = fd, .poll = false};
  impl_->watched[token] = w;
  impl_->arm(token, w);
}

void RecvRing::poll(int fd, std::uint64_t token) {
  const Impl::Watch w{.fd = fd, .poll = true};
  impl_->watched[token] = w;
  impl_->arm(token, w);
}

void RecvRing::forget(std::uint64_t token) {
  if (impl_->watched.erase(token) == 0) return;
  io_uring_sqe* s = impl_->sqe();
  io_uring_prep_cancel64(s, token, 0);
  io_uring_sqe_set_data64(s, kCancelTag);
  // Now, while the descriptor is still this socket's: a read queued for it would otherwise go
  // to whichever socket takes its number next. Running the ring's pending work completes the
  // cancellation, so the ring lets go of the socket and closing it sends the FIN at once.
  io_uring_submit_and_get_events(&impl_->ring);
}

const std::vector<RecvRing::Read>& RecvRing::wait(int timeout_ms) {
  Impl& m = *impl_;
  m.give_back();
  m.reads.clear();
  if (timeout_ms == 0) {
    io_uring_submit_and_get_events(&m.ring);
  } else if (timeout_ms < 0) {
    io_uring_submit_and_wait(&m.ring, 1);
  } else {
    __kernel_timespec ts{.tv_sec = timeout_ms / 1000, .tv_nsec = (timeout_ms % 1000) * 1'000'000L};
    io_uring_cqe* first = nullptr;
    io_uring_submit_and_wait_timeout(&m.ring, &first, 1, &ts, nullptr);
  }
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&m.ring, head, cqe) {
    ++seen;
    m.take(*cqe);
  }
  io_uring_cq_advance(&m.ring, seen);
  return m.reads;
}

}  // namespace tavrin::transport
