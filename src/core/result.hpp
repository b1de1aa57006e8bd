#pragma once
// One error style for the whole program: a value, or an error. An error is its finished user-facing
// text (the answer callers pass on unchanged) plus a kind, so that callers branch on what went wrong
// and never on the wording.
#include <expected>
#include <string>
#include <utility>

namespace vessa::core {

enum class ErrorKind {
  Other,
  NotFound,    // the row or record asked for does not exist
  Busy,        // the database is held by another connection (busy or locked)
  Constraint,  // a constraint other than uniqueness failed (NOT NULL, CHECK, foreign key, ...)
  Unique,      // a UNIQUE or PRIMARY KEY constraint failed: the row is already there
  Stalled,     // a transfer received nothing for longer than its stall limit
  Empty,       // the input held nothing to work on (a document without any readable content)
};

// The text is the error itself: every use of an error as a string sees exactly that text.
struct Error : std::string {
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  Error(std::string text) : std::string(std::move(text)) {}
  Error(const char* text) : std::string(text) {}
  Error(ErrorKind k, std::string text) : std::string(std::move(text)), kind(k) {}

  bool is(ErrorKind k) const { return kind == k; }
  const std::string& text() const { return *this; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain text fails with kind Other; an Error passed on keeps its kind.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace vessa::core

// Unwraps a Result: `VESSA_TRY(auto name, expr);` declares `name`, `VESSA_TRY(row.field, expr);`
// assigns; a failure returns the error, kind and all, from the enclosing function. It expands to
// several statements, so it cannot be the lone body of an unbraced if or loop.
#define VESSA_TRY(target, expr) VESSA_TRY_IMPL_(VESSA_TRY_NAME_(vessa_try_, __COUNTER__), target, expr)
#define VESSA_TRY_NAME_(a, b) VESSA_TRY_NAME2_(a, b)
#define VESSA_TRY_NAME2_(a, b) a##b
#define VESSA_TRY_IMPL_(tmp, target, expr)                           \
  auto tmp = (expr);                                                 \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());      \
  target = ::std::move(*tmp)

// Returns the error of a failed Status (or Result, whose value is not needed).
#define VESSA_CHECK(expr)                                                          \
  do {                                                                             \
    auto vessa_check_ = (expr);                                                    \
    if (!vessa_check_) return ::std::unexpected(::std::move(vessa_check_).error()); \
  } while (false)
