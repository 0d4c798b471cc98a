// Files read from paths a user names (saved runs, workload files): regular files only, opened
// without waiting on them, and never read past a stated size. A FIFO with no writer would block
// the read forever, and a device such as /dev/zero would fill memory; both are refused by name
// before anything is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

namespace tavrin::files {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// What a refusal says, and as which error: BenchError(kind, lead + path + ": " + reason), the
// reason being the system's error, "not a regular file (a FIFO)" (or a device, a folder, a
// socket) or "larger than 2 GiB".
struct Refusal {
  ErrorKind kind = ErrorKind::Usage;
  std::string_view lead;  // such as "cannot read "
};

// Opens `path` for reading when it is a regular file of at most `limit` bytes; a link is
// followed, and judged by what it leads to.
Expected<File> open_regular(const std::filesystem::path& path, std::uint64_t limit,
                            const Refusal& refusal);

// The whole text of such a file; one that grows past `limit` while it is read is refused too.
Expected<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                   const Refusal& refusal);

// "2 GiB", "16 MiB", "512 KiB" or "100 bytes": a limit as the messages show it.
std::string size_text(std::uint64_t bytes);

}  // namespace tavrin::files
