// Shell-pattern matching of slash-separated paths. The pattern is checked
// for well-formedness even past the point where the match is decided, so a
// malformed pattern fails the same way whatever name it meets.

#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 character; an invalid byte decodes as U+FFFD of
// length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return {kRuneError, 1};
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

struct Chunk {
  bool star;
  std::string_view chunk, rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a lone trailing backslash is judged later
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One (possibly escaped) character of a class.
Error getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return ErrBadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern();
  }
  auto [rr, n] = decodeRune(chunk);
  r = rr;
  chunk.remove_prefix(n);
  if ((rr == kRuneError && n == 1) || chunk.empty()) return ErrBadPattern();
  return {};
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
};

Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  // After the match fails the loop goes on over the chunk only to check
  // that it is well-formed.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = decodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (Error e = getEsc(chunk, lo)) return e;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (Error e = getEsc(chunk, hi)) return e;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{s, true};
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error e = Error::New("syntax error in pattern");
  return e;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;  // trailing star
    Result<ChunkMatch> m = matchChunk(c.chunk, name);
    if (m.ok() && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m.ok()) return m.error();
    bool advanced = false;
    if (c.star) {
      // The star may swallow more characters, but never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        Result<ChunkMatch> m2 = matchChunk(c.chunk, name.substr(i + 1));
        if (!m2.ok()) return m2.error();
        if (m2->ok) {
          if (pattern.empty() && !m2->rest.empty()) continue;
          name = m2->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      Result<ChunkMatch> chk = matchChunk(rest.chunk, "");
      if (!chk.ok()) return chk.error();
    }
    return false;
  }
  return name.empty();
}

}  // namespace kestrova::storage
