/*
 * Opens and reads regular files under a size limit, and turns each failure into a BenchError
 * worded by the caller's Refusal. open_regular checks the opened descriptor before it hands out a
 * stream; read_regular builds on it and counts the bytes again as they arrive, since a file can
 * grow after the check. The returned File closes its stream when it is destroyed.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::files {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

BenchError refused(const std::filesystem::path& path, const Refusal& refusal,
                   const std::string& reason) {
  return BenchError(refusal.kind, std::string(refusal.lead) + path.string() + ": " + reason);
}

std::string too_large(std::uint64_t limit) { return "larger than " + size_text(limit); }

}  // namespace

// Uses the largest unit that divides the size exactly, so no digits are lost: 3145728 gives "3
// MiB", but 1536 gives "1536 bytes". The lower bound keeps 0, which every unit divides, as "0
// bytes".
std::string size_text(std::uint64_t bytes) {
  const struct {
    unsigned shift;
    const char* unit;
  } units[] = {{30, " GiB"}, {20, " MiB"}, {10, " KiB"}};
  for (const auto& u : units) {
    if (bytes >= (std::uint64_t{1} << u.shift) && bytes % (std::uint64_t{1} << u.shift) == 0) {
      return std::to_string(bytes >> u.shift) + u.unit;
    }
  }
  return std::to_string(bytes) + " bytes";
}

Expected<File> open_regular(const std::filesystem::path& path, std::uint64_t limit,
                            const Refusal& refusal) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refused(path, refusal, os_error_text(errno));
  struct stat st {};
  // Asks about the descriptor, not the path, so the answer concerns the very file that was opened
  // even if the path changes meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the value is kept before it runs.
    const int error_number = errno;
    ::close(fd);
    return refused(path, refusal, os_error_text(error_number));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(path, refusal, std::string("not a regular file (") + kind_of(st.st_mode) + ")");
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return refused(path, refusal, too_large(limit));
  }
  // A regular file's reads never wait; the flag goes for the reads to be plain ones.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
  // must still be closed by hand.
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return refused(path, refusal, os_error_text(error_number));
  }
  return File(file, &std::fclose);
}

Expected<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                   const Refusal& refusal) {
  Expected<File> file = open_regular(path, limit, refusal);
  if (!file) return file.take_error();
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // One byte over the limit is enough to prove the file too large. The largest limit is kept as it
  // is, since adding 1 would wrap to 0.
  const std::uint64_t cap = limit < UINT64_MAX ? limit + 1 : limit;
  std::string text;
  // One byte beyond the size seen lets the first read meet the end of the file.
  text.resize(ec ? 64 * 1024 : static_cast<std::size_t>(size) + 1);
  std::size_t used = 0;
  for (;;) {
    // The buffer is full, so the file is longer than expected. With a limit of 100 and a first
    // size of 10, the buffer grows 11, 22, 44, 88, 101, and a file that fills 101 bytes is
    // refused.
    if (used == text.size()) {
      if (used > limit) return refused(path, refusal, too_large(limit));
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2, cap)));
    }
    const std::size_t got = std::fread(text.data() + used, 1, text.size() - used, file->get());
    used += got;
    if (got == 0) break;
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (std::ferror(file->get())) return refused(path, refusal, os_error_text(errno));
  // The loop may end before the buffer is full, so the limit is tested once more.
  if (used > limit) return refused(path, refusal, too_large(limit));
  text.resize(used);
  return text;
}

}  // namespace tavrin::files
