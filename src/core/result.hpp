// Value-or-error-text, the shape of every command body's answer.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brivok {

// The error side of a Result, a type of its own so that even a Result<std::string> tells a value
// from an error text by type rather than by content.
struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a command body may return a T or err(...) as it stands;
  // value() or operator-> on an error, and error() on a value, throw std::bad_variant_access from
  // std::get.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Err> v_;
};

// Nothing-or-error-text.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace brivok
