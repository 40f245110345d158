// common/result.h — a value or an error, returned across units and threads instead of exceptions; plain
// values, owned by whichever thread holds them.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velgrove {

// A plain error: a machine-readable code and the text a person (or the page) reads.
struct Error {
  enum class Code {
    Io,          // file system, sockets, processes
    Database,    // SQLite
    Parse,       // JSON or other text that does not read
    Invalid,     // an argument or value out of its domain
    Unavailable, // the resource is missing (no cache, no display, no backend configured)
    Other,
  };
  Code code = Code::Other;
  std::string detail;

  friend bool operator==(const Error&, const Error&) = default;
};

// Marks a value as the error side, for results whose value and error have the same type
// (Result<std::string, std::string>): `return fail(text);`.
template <typename E>
struct Failure {
  E error;
};
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error)  // NOLINT(google-explicit-constructor)
    requires(!std::is_same_v<T, E>)
      : m_v(std::in_place_index<1>, std::move(error)) {}
  template <typename F>
  Result(Failure<F> failure)  // NOLINT(google-explicit-constructor)
      : m_v(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(m_v); }
  const T& value() const& { assert(ok()); return std::get<0>(m_v); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
  const E& error() const { assert(!ok()); return std::get<1>(m_v); }

 private:
  std::variant<T, E> m_v;
};

// Result of an operation that yields nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
template <typename E = Error>
using Status = Result<Unit, E>;
// The same, for files that include Xlib, whose headers define `Status` as a macro.
template <typename E = Error>
using VoidResult = Result<Unit, E>;

}  // namespace velgrove
