// The one error type for failures that end a run, and a small result wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tavrin {

// Fixed order: the ordinal of each kind is part of the contract.
enum class ErrorKind : std::uint8_t {
  Usage = 0,             // "usage error: " + message
  JobRead = 1,           // "job file could not be read: " + "<file>: " + system error
  JobJson = 2,           // "job file is not valid JSON: " + reader error
  JobInvalid = 3,        // "job is invalid: " + message
  CorpusLoad = 4,        // "corpus error: " + message
  UnsupportedSuite = 5,  // "suite version " + suite + " is not supported by this binary"
  Engine = 6,            // "engine produced no measurable response: " + message
  Workload = 7,          // "workload error: " + message
};

class BenchError {
 public:
  BenchError(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static BenchError usage(std::string m) { return {ErrorKind::Usage, std::move(m)}; }
  static BenchError job_read(std::string m) { return {ErrorKind::JobRead, std::move(m)}; }
  static BenchError job_json(std::string m) { return {ErrorKind::JobJson, std::move(m)}; }
  static BenchError job_invalid(std::string m) { return {ErrorKind::JobInvalid, std::move(m)}; }
  static BenchError corpus(std::string m) { return {ErrorKind::CorpusLoad, std::move(m)}; }
  static BenchError unsupported_suite(std::string s) {
    return {ErrorKind::UnsupportedSuite, std::move(s)};
  }
  static BenchError engine(std::string m) { return {ErrorKind::Engine, std::move(m)}; }
  static BenchError workload(std::string m) { return {ErrorKind::Workload, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The display text: fixed prefix + payload, no trailing period or newline.
  std::string display() const;
  // The whole standard-error line: "[bench] harness failure: " + display() + "\n".
  std::string failure_line() const;

  bool operator==(const BenchError&) const = default;

 private:
  ErrorKind kind_;
  std::string payload_;
};

// The system's description of an errno value and its number: "<text> (os error <n>)".
std::string os_error_text(int error_number);

// A value or a BenchError. Minimal on purpose: ok(), value(), error().
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(BenchError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const BenchError& error() const { return std::get<1>(v_); }
  BenchError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, BenchError> v_;
};

// For operations that return nothing on success.
struct Unit {};
using Status = Expected<Unit>;
inline Status ok_status() {
  return Status(Unit{});
}

}  // namespace tavrin
