#include "base/errors/error.h"

#include <cstring>

namespace kestrova {

struct Error::Impl {
  std::string text;
  Error cause;
  std::vector<Error> joined;
  int errnum = 0;
  Error kind;
};

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::New(std::string text, const Error& is) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = is;
  return Error(std::move(impl));
}

const std::string& Error::message() const {
  static const std::string& empty = *new std::string();
  return impl_ ? impl_->text : empty;
}

Error Error::cause() const { return impl_ ? impl_->cause : Error(); }

const std::vector<Error>& Error::joined() const {
  static const std::vector<Error>& none = *new std::vector<Error>();
  return impl_ ? impl_->joined : none;
}

int Error::errnum() const { return impl_ ? impl_->errnum : 0; }

Error Error::kind() const { return impl_ ? impl_->kind : Error(); }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  auto impl = std::make_shared<Error::Impl>();
  impl->text.reserve(prefix.size() + 2 + cause.message().size());
  impl->text.append(prefix).append(": ").append(cause.message());
  impl->cause = cause;
  return Error(std::move(impl));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> present;
  for (auto& e : errs)
    if (e) present.push_back(std::move(e));
  if (present.empty()) return Error();
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < present.size(); ++i) {
    if (i) impl->text.push_back('\n');
    impl->text.append(present[i].message());
  }
  impl->joined = std::move(present);
  return Error(std::move(impl));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  if (Error k = err.kind(); k && Is(k, target)) return true;
  if (err.errnum() != 0 && err.errnum() == target.errnum() &&
      err.message() == target.message())
    return true;
  for (const auto& j : err.joined())
    if (Is(j, target)) return true;
  Error c = err.cause();
  return c ? Is(c, target) : false;
}

bool Contains(const Error& err, std::string_view text) {
  return err && err.message().find(text) != std::string::npos;
}

int Errno(const Error& err) {
  if (!err) return 0;
  if (err.errnum()) return err.errnum();
  for (const auto& j : err.joined())
    if (int n = Errno(j)) return n;
  return Errno(err.cause());
}

Error ErrnoError(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

Error SysError(std::string_view op, int errnum) { return Wrap(ErrnoError(errnum), op); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string prefix(op);
  prefix.append(" ").append(path);
  return Wrap(ErrnoError(errnum), prefix);
}

// The sentinels below, like the empty values above, are never destroyed:
// threads still running at exit may return or read them.
const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}
const Error& ErrNetClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      // UTF-8 passes through unchanged (printable in the common case).
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrova
