// Errors as values: every failure carries the German text shown to the user unchanged.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kolm {

// What kind of failure an error is, for callers that act on it (a retry, an HTTP status)
// without reading its text.
enum class ErrorCode {
  kInternal,      // anything not named below
  kInvalidInput,  // the request or the data given cannot be used as it is
  kUnavailable,   // a peer, service or part that is needed is not there or not ready
  kTimedOut,      // a bound in time ran out
  kNotSaved,      // a change could not be written to disk, and was undone in memory
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kInternal)
      : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // "outer: inner", the form every wrapping message takes; the kind stays the inner one's.
  Error Wrap(std::string_view outer) const {
    return Error(std::string(outer) + ": " + message_, code_);
  }
  bool operator==(const Error& o) const { return message_ == o.message_ && code_ == o.code_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kInternal;
};

// Builds an Error from errno, in the system's wording.
Error ErrnoError(int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

// A result without a value: success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  // Message of the failure, empty on success.
  std::string message() const { return error_ ? error_->message() : std::string(); }

 private:
  std::optional<Error> error_;
};

}  // namespace kolm
