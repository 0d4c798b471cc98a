// Capturing what code under test writes to a stdio stream or to standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tavrin::testing {

// Everything in `file`, from its start.
inline std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

// Everything written to standard error (file descriptor 2) by `write`, which goes to a
// temporary file meanwhile.
template <class Write>
std::string captured_stderr(Write write) {
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  write();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text = read_all(sink);
  std::fclose(sink);
  return text;
}

}  // namespace tavrin::testing
