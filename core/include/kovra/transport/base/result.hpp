#pragma once
// Result<T, E>: a value or the error that stopped the operation. Errors are values here;
// exceptions are not control flow.

#include <cassert>
#include <utility>
#include <variant>

namespace kovra {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;  // clang 14 needs the guide

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const E& error() const {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  E& error() {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<std::monostate, E>;

// OK is the success value of a Status.
inline constexpr std::monostate OK{};

}  // namespace kovra
