/*
 * Builds the texts of errors: display() puts the prefix of the kind before the payload, and
 * failure_line() wraps that into one finished line for standard error.
 */
#include "error/error.h"

#include <cstring>

namespace tavrin {

std::string BenchError::display() const {
  switch (kind_) {
    case ErrorKind::Usage:
      return "usage error: " + payload_;
    case ErrorKind::JobRead:
      return "job file could not be read: " + payload_;
    case ErrorKind::JobJson:
      return "job file is not valid JSON: " + payload_;
    case ErrorKind::JobInvalid:
      return "job is invalid: " + payload_;
    case ErrorKind::CorpusLoad:
      return "corpus error: " + payload_;
    case ErrorKind::UnsupportedSuite:
      return "suite version " + payload_ + " is not supported by this binary";
    case ErrorKind::Engine:
      return "engine produced no measurable response: " + payload_;
    case ErrorKind::Workload:
      return "workload error: " + payload_;
  }
  // Reached only by a kind outside the enumerators, whose payload is then shown without a prefix.
  return payload_;
}

// On Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string BenchError::failure_line() const {
  return "[bench] harness failure: " + display() + "\n";
}

}  // namespace tavrin
