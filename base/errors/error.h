#pragma once
// Errors are values. A null Error means success; only failure allocates.
// Wrapping gives the text "prefix: cause" and keeps the cause inspectable.
// Callers decide by identity (Is): a sentinel, or an error made to be one
// (New with `is`); texts are for people and tests (Contains).

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text (no cause).
  static Error New(std::string text);
  // A new error with its own text (details included) that Is `is`, a
  // sentinel callers test for: "flag provided but not defined: -x" Is
  // flags::ErrUndefinedFlag().
  static Error New(std::string text, const Error& is);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // Whole text, causes included; "" for a null error.
  const std::string& message() const;
  // The error this one wraps, or a null error.
  Error cause() const;
  // The members of a combined error (empty for any other error).
  const std::vector<Error>& joined() const;
  // The system error number carried by this error (not its causes), or 0.
  int errnum() const;
  // The sentinel this error was made to be (New with `is`), or a null error.
  Error kind() const;

  // Identity: two handles of the same error value.
  bool same(const Error& o) const { return impl_ == o.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Error Wrap(const Error&, std::string_view);
  friend Error Join(std::vector<Error>);
  friend Error ErrnoError(int);
  std::shared_ptr<const Impl> impl_;
};

// "prefix: cause". Wrapping a null error gives a null error.
Error Wrap(const Error& cause, std::string_view prefix);

// Combined error: the texts of the non-null errors, in order, one per line.
// Joining only null errors gives a null error.
Error Join(std::vector<Error> errs);
inline Error Join(const Error& a, const Error& b) { return Join(std::vector<Error>{a, b}); }

// Whether `target` is `err` or found in its wrap chain or combined members.
bool Is(const Error& err, const Error& target);
// Whether the whole text of `err` contains `text`.
bool Contains(const Error& err, std::string_view text);
// The first system error number in the chain of `err`, or 0.
int Errno(const Error& err);

// A system error with the platform's text in lower case, as in
// "no such file or directory" or "no child processes".
Error ErrnoError(int errnum);
// "op: <system text>", e.g. "listen: address already in use".
Error SysError(std::string_view op, int errnum);
// "op path: <system text>", e.g. "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Sentinels compared by identity.
const Error& ErrEOF();            // "EOF": end of data, not a failure
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrClosedPipe();     // "io: read/write on closed pipe"
const Error& ErrNetClosed();      // "use of closed network connection"

// %q: a double-quoted string with Go-style backslash escapes.
std::string Quote(std::string_view s);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(std::in_place, std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kestrova
