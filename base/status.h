// A small error value passed between units instead of exceptions.
//
// Status is either OK or carries a code and a text. The text is what a user
// or a log line sees; the code lets a caller tell a few conditions apart
// (a missing file, the end of data, a time-out, damaged stored bytes)
// without parsing the text.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace trv {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk = 0,
    kError,          // any failure; the text says which
    kNotFound,       // a file or name does not exist
    kEndOfData,      // a stream reached its end (not a failure by itself)
    kUnexpectedEnd,  // data ended inside a record
    kTimeout,        // a wait ended without an answer
    kInterrupted,    // the user asked the run to stop
    kExists,         // a file that must not be replaced is there
    kCorruption,     // stored bytes do not hold what their format says
  };

  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status EndOfData() { return Status(Code::kEndOfData, "EOF"); }
  static Status UnexpectedEnd() { return Status(Code::kUnexpectedEnd, "unexpected EOF"); }
  static Status Timeout(std::string msg) { return Status(Code::kTimeout, std::move(msg)); }
  static Status Interrupted(std::string msg) { return Status(Code::kInterrupted, std::move(msg)); }
  static Status Exists(std::string msg) { return Status(Code::kExists, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status WithCode(Code code, std::string msg) { return Status(code, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsEndOfData() const { return code_ == Code::kEndOfData; }
  bool IsUnexpectedEnd() const { return code_ == Code::kUnexpectedEnd; }
  bool IsTimeout() const { return code_ == Code::kTimeout; }
  bool IsExists() const { return code_ == Code::kExists; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }

  // The error's text; empty for OK.
  const std::string& message() const { return msg_; }

  // Marks a status dropped on purpose; the call site says why.
  void IgnoreError() const {}

 private:
  Status(Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string msg_;
};

// A value or the error that prevented it. Building one from an OK status,
// and reading the value of an error, are programming errors: debug builds
// stop on them.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT: must not be OK
    assert(!status_.ok() && "Result built from an OK status");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return *checked(); }
  const T& value() const { return *checked(); }
  T* operator->() { return &*checked(); }
  T& operator*() { return *checked(); }

  // Marks a result dropped on purpose; the call site says why.
  void IgnoreError() const {}

 private:
  std::optional<T>& checked() {
    assert(value_.has_value() && "value() of an error Result");
    return value_;
  }
  const std::optional<T>& checked() const {
    assert(value_.has_value() && "value() of an error Result");
    return value_;
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace trv
