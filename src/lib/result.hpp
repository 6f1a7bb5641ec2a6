#pragma once
// Result<T>: a value or an Error. Errors travel as values up to the command
// boundary, where the text becomes the answer. Code decides on an error by
// its code, never by its text.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vkcm {

// What went wrong, for the code that decides what happens next.
enum class ErrorCode : std::uint8_t {
  Failed,      // nothing finer to say: the text tells
  BadInput,    // what the caller or a peer sent cannot be read
  NotFound,    // a record, file or entry that should be there is not
  Network,     // the transfer broke off or the peer could not be reached
  Refused,     // the peer answered, and a retry will not change the answer
  Checksum,    // bytes differ from their recorded digest
  Disk,        // a local file could not be created, written or moved
  Cancelled,   // the work was withdrawn (its library removed)
  Stopped,     // the work was paused and resumes later
  NotArchive,  // a file that should be a RAR archive is not one
  // A library's progress state could not be moved on: the move is not
  // allowed, or storing the new state failed.
  StateTransition,
};

// The code's name as it appears in log lines ("Network", "Checksum", ...).
std::string_view error_code_name(ErrorCode code);

// The user-facing text and the code.
struct Error {
  std::string text;
  ErrorCode code = ErrorCode::Failed;
};

inline Error fail(std::string text) { return Error{std::move(text), ErrorCode::Failed}; }
inline Error fail(ErrorCode code, std::string text) { return Error{std::move(text), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  // A result of another value type that converts to this one.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
  Result(Result<U>&& other)
      : v_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                      : std::variant<T, Error>(std::in_place_index<1>, std::move(other).take_error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.text; }
  ErrorCode code() const { return err_.code; }
  Error take_error() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace vkcm
