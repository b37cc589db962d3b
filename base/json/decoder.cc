#include <cstring>

#include "base/json/fast.h"
#include "base/json/json.h"

namespace kestrova::json {
namespace {

// Reads start small (most inputs are one short message) and grow while
// the reader keeps filling them.
constexpr size_t kFirstChunk = 4 * 1024;
constexpr size_t kChunkSize = 32 * 1024;
// A reader that keeps returning nothing would otherwise spin forever.
constexpr int kMaxEmptyReads = 100;

// Characters that end a number or literal at the top level.
bool isDelimiter(char c) {
  return internal::IsSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Whether a number or literal that the end of data cut off could have gone
// on to be valid, so the failure is a short read rather than bad syntax.
bool cutShort(std::string_view lit) {
  for (std::string_view word : {"true", "false", "null"}) {
    if (lit.size() < word.size() && word.substr(0, lit.size()) == lit) return true;
  }
  char last = lit.back();
  return last == '-' || last == '+' || last == '.' || last == 'e' || last == 'E';
}

Error syntaxError(char c, std::string_view context) {
  std::string shown = c == '\'' ? "'\\''" : std::string("'") + c + "'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
    shown = std::string("'") + buf + "'";
  }
  return Error::New("invalid character " + shown + " " + std::string(context));
}

}  // namespace

Decoder::Decoder(io::Reader& r) : r_(r) {}

Error Decoder::fill() {
  if (err_) return err_;
  // Drop what has been consumed so that only the current value stays.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (chunk_.empty()) chunk_.resize(kFirstChunk);
  Result<size_t> n = r_.Read(chunk_);
  if (!n.ok()) {
    err_ = n.error();
    return err_;
  }
  if (*n == 0) {
    if (++empty_reads_ >= kMaxEmptyReads) {
      err_ = Error::New("multiple Read calls return no data or error");
      return err_;
    }
    return {};
  }
  empty_reads_ = 0;
  buf_.append(chunk_.data(), *n);
  if (*n == chunk_.size() && chunk_.size() < kChunkSize) chunk_.resize(chunk_.size() * 2);
  return {};
}

Error Decoder::skipSpace() {
  for (;;) {
    while (pos_ < buf_.size() && internal::IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) return {};
    if (Error e = fill()) return e;
  }
}

Result<char> Decoder::Peek() {
  if (bad_) return bad_;
  if (Error e = skipSpace()) return e;
  return buf_[pos_];
}

// Finds the extent of the next value without judging its inner syntax, which
// the parser does on the slice. The scan resumes where it stopped after each
// read, so a value arriving in many small pieces costs linear time.
Result<std::string_view> Decoder::scan() {
  if (bad_) return bad_;
  if (Error e = skipSpace()) return e;
  auto fail = [this](Error e) -> Error {
    bad_ = e;
    return e;
  };
  const char first = buf_[pos_];
  enum class Kind { kContainer, kString, kLiteral } kind;
  if (first == '{' || first == '[') {
    kind = Kind::kContainer;
  } else if (first == '"') {
    kind = Kind::kString;
  } else if (first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' ||
             first == 'n') {
    kind = Kind::kLiteral;
  } else {
    return fail(syntaxError(first, "looking for beginning of value"));
  }
  size_t off = 1;  // from pos_, which fill() may move
  int depth = kind == Kind::kContainer ? 1 : 0;
  bool in_str = kind == Kind::kString, esc = false;
  for (;;) {
    if (pos_ + off == buf_.size()) {
      Error e = fill();
      if (!e) continue;
      if (!Is(e, ErrEOF())) return e;
      if (kind != Kind::kLiteral) return fail(ErrUnexpectedEOF());
      std::string_view lit(buf_.data() + pos_, off);
      if (cutShort(lit)) return fail(ErrUnexpectedEOF());
      break;  // a number ends with the data
    }
    const char c = buf_[pos_ + off];
    if (kind == Kind::kLiteral) {
      if (isDelimiter(c)) break;
      ++off;
      continue;
    }
    ++off;
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
        if (kind == Kind::kString) break;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return fail(Error::New("exceeded max depth"));
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  std::string_view slice(buf_.data() + pos_, off);
  pos_ += off;
  return slice;
}

Result<std::string> Decoder::NextRaw() {
  Result<std::string_view> slice = scan();
  if (!slice.ok()) return slice.error();
  return CheckRaw(*slice);
}

Result<std::string_view> Decoder::NextUnchecked() { return scan(); }

Result<std::string> Decoder::CheckRaw(std::string_view raw) {
  // scan has refused nesting past kMaxDepth, so Valid judges the syntax
  // alone, on its fast path for well-formed text.
  if (!Valid(raw)) {
    // Parse again only to word the error.
    Result<Value> v = Parse(raw);
    bad_ = v.ok() ? Error::New("invalid JSON value") : v.error();
    return bad_;
  }
  return std::string(raw);
}

Result<Value> Decoder::Next() {
  Result<std::string_view> slice = scan();
  if (!slice.ok()) return slice.error();
  Result<Value> v = Parse(*slice);
  if (!v.ok()) bad_ = v.error();
  return v;
}

}  // namespace kestrova::json
