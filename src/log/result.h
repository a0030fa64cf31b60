#pragma once
// The two shapes of a failure returned as a value (runtime/result.h says when to use which). They
// are defined here, in the lowest library, because the log's own file operations return them too;
// every other library names them runtime::Error and runtime::Result.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace qz::log {

// Go's error: empty means "no error" (written "<nil>"), otherwise it carries the exact text the
// caller shows.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  // True when this holds an error, so `if (auto err = f()) ...` reads as in Go.
  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  bool set_ = false;
};

// What a Result throws when it is read the wrong way (std::expected throws bad_expected_access):
// a programming error, caught and reported like a panic by the task guards.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A value or an error, with the std::expected interface so that it can be swapped for it when the
// toolchain allows. True when it holds a value.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {
    if (!std::get<1>(v_)) throw BadResultAccess("Result made from an empty Error");
  }
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : T(std::forward<U>(other));
  }
  const Error& error() const {
    if (has_value()) throw BadResultAccess("Result::error() on a value");
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (!has_value()) throw BadResultAccess("Result::value() on error: " + std::get<1>(v_).text());
  }
  std::variant<T, Error> v_;
};

}  // namespace qz::log
