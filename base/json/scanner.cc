#include "base/json/scanner.h"

#include <charconv>
#include <cstring>

#include "base/json/fast.h"
#include "base/json/json.h"

namespace kestrova::json {

Scanner::Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

bool Scanner::fail() {
  ok_ = false;
  return false;
}

void Scanner::skipSpace() {
  while (p_ < end_ && internal::IsSpace(*p_)) ++p_;
}

bool Scanner::take(char c) {
  skipSpace();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Scanner::Null() {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != 'n') return false;
  if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return fail();
  p_ += 4;
  return true;
}

bool Scanner::String(std::string& out) {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '"') return fail();
  out.clear();
  return internal::ScanString(p_, end_, &out) || fail();
}

bool Scanner::SkipString() {
  if (!ok_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '"') return fail();
  return internal::ScanString(p_, end_, nullptr) || fail();
}

bool Scanner::Bool(bool& out) {
  if (!ok_) return false;
  skipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return fail();
}

// -?(0|[1-9][0-9]*), not followed by a fraction or an exponent.
bool Scanner::integer(bool& negative, std::string_view& literal) {
  if (!ok_) return false;
  skipSpace();
  const char* start = p_;
  negative = p_ < end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail();
  literal = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::Int(int64_t& out) {
  bool negative;
  std::string_view literal;
  if (!integer(negative, literal)) return false;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return r.ec == std::errc() || fail();
}

bool Scanner::Uint(uint64_t& out) {
  bool negative;
  std::string_view literal;
  if (!integer(negative, literal)) return false;
  if (negative) return fail();
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return r.ec == std::errc() || fail();
}

bool Scanner::Skip() {
  if (!ok_) return false;
  skipSpace();
  return internal::SkipValue(p_, end_, depth_) || fail();
}

bool Scanner::Raw(std::string_view& out) {
  if (!ok_) return false;
  skipSpace();
  const char* start = p_;
  if (!internal::SkipValue(p_, end_, depth_)) return fail();
  out = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::open(char bracket) {
  if (!ok_) return false;
  if (depth_ >= kMaxDepth || !take(bracket)) return fail();
  ++depth_;
  first_ = true;
  return true;
}

bool Scanner::BeginObject() { return open('{'); }

bool Scanner::BeginArray() { return open('['); }

bool Scanner::next(char close) {
  if (!ok_) return false;
  if (take(close)) {
    --depth_;
    first_ = false;  // the enclosing container has read this one
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  return take(',') || fail();
}

bool Scanner::NextKey(std::string& key) {
  if (!next('}')) return false;
  if (!String(key)) return false;
  return take(':') || fail();
}

bool Scanner::NextKey(std::string_view& key) {
  if (!next('}')) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '"') return fail();
  // Plain printable ASCII up to the closing quote is the key as it stands;
  // anything else is unescaped (and checked) by the string reader.
  const char* start = p_ + 1;
  const char* q = start;
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  while (q < end_ && plain(static_cast<unsigned char>(*q))) ++q;
  if (q < end_ && *q == '"') {
    key = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
  } else {
    key_.clear();
    if (!internal::ScanString(p_, end_, &key_)) return fail();
    key = key_;
  }
  return take(':') || fail();
}

bool Scanner::NextItem() { return next(']'); }

bool Scanner::Finish() {
  if (!ok_) return false;
  skipSpace();
  return p_ == end_ || fail();
}

}  // namespace kestrova::json
