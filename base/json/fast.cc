// A direct parser for well-formed JSON: one pass over the text that builds
// the same Value the library's parser would, without its character-at-a-time
// lexer. It takes only what it is sure of; anything else (a syntax error, a
// lone surrogate, a number that needs rounding rules of its own, nesting
// past kMaxDepth) makes it give up, and the caller falls back to the library,
// which then decides and words the error.

#include "base/json/fast.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json/utf8.h"

namespace kestrova::json::internal {

namespace {

// Whether none of the 8 bytes at `p` ends a run of plain string text: no
// quote, backslash, control character or non-ASCII byte. Each test below
// is exact for the word as a whole (a borrow can only start at a byte
// that is itself a hit).
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t hits = hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) |
                        ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
  return hits == 0;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <bool Build>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}
  Parser(const char* p, const char* end) : p_(p), end_(end) {}

  // One whole value with nothing but white space around it.
  bool Whole(Value* out) {
    skip();
    if (!value(out, 0)) return false;
    skip();
    return p_ == end_;
  }

  // One value, or one string, at the current position (no white space
  // before it), nested `depth` deep; pos() is then just past it.
  bool One(Value* out, int depth) { return value(out, depth); }
  bool String(std::string* out) { return string(out); }
  const char* pos() const { return p_; }

 private:
  void skip() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(Value* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(Build ? &s : nullptr)) return false;
        if constexpr (Build) *out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        if constexpr (Build) *out = true;
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        if constexpr (Build) *out = false;
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        if constexpr (Build) *out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(Value* out, int depth) {
    if constexpr (Build) *out = Value::object();
    return container(depth, '}', [&] {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(Build ? &key : nullptr)) return false;
      skip();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip();
      // A repeated key keeps its last value, as the library does.
      if constexpr (Build) return value(&(*out)[std::move(key)], depth);
      else return value(nullptr, depth);
    });
  }

  bool array(Value* out, int depth) {
    if constexpr (Build) *out = Value::array();
    return container(depth, ']', [&] {
      if constexpr (Build) {
        out->push_back(Value());
        return value(&out->back(), depth);
      } else {
        return value(nullptr, depth);
      }
    });
  }

  // The bracketed, comma-separated items of an object or array at p_, each
  // read by `item` (called at the item's first character).
  template <class Item>
  bool container(int depth, char close, Item item) {
    if (depth > kMaxDepth) return false;
    ++p_;  // the opening bracket
    skip();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      skip();
      if (!item()) return false;
      skip();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A string literal at p_ ('"'); its text goes to `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      // The run up to the next quote, escape or byte that needs a look.
      const char* run = p_;
      while (end_ - p_ >= 8 && plainWord(p_)) p_ += 8;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = MultiByteLength(reinterpret_cast<const unsigned char*>(p_),
                              reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low half
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendUTF8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(Value* out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
      integer = false;
    }
    // Integers that fit keep their kind (signed when negative, unsigned
    // otherwise); the rest, and any that do not fit, are doubles. Doubles out
    // of range are left to the library (which refuses them), also when only
    // validating.
    if (integer) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          if constexpr (Build) *out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          if constexpr (Build) *out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    if constexpr (Build) *out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool FastParse(std::string_view text, Value& out) {
  Value v;
  if (!Parser<true>(text).Whole(&v)) return false;
  out = std::move(v);
  return true;
}

bool FastValid(std::string_view text) { return Parser<false>(text).Whole(nullptr); }

bool ScanString(const char*& p, const char* end, std::string* out) {
  Parser<false> s(p, end);
  if (!s.String(out)) return false;
  p = s.pos();
  return true;
}

bool SkipValue(const char*& p, const char* end, int depth) {
  Parser<false> s(p, end);
  if (!s.One(nullptr, depth)) return false;
  p = s.pos();
  return true;
}

}  // namespace kestrova::json::internal
