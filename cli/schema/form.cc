#include "cli/schema/form.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json/base64.h"
#include "base/json/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrova::schema::internal {

namespace {

// What json::Writer does with each byte of a string: kPlain goes as it is,
// kEscaped only as an escape, kUTF8 starts a sequence that goes as it is
// when valid (U+2028 and U+2029 excepted).
enum ByteClass : uint8_t { kPlain, kEscaped, kUTF8 };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? kEscaped : c < 0x80 ? kPlain : kUTF8;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = kEscaped;
  return t;
}();

#ifdef __SSE2__
// Whether each of the 16 bytes lies in [lo, hi], both within 0x20..0x7E
// (compared as signed bytes: none from 0x80 up is in).
__m128i inRange(__m128i x, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
__m128i isByte(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }

// How many of the 16 bytes at `p` come before the first that `ok` leaves
// out; 16 for none.
template <class Ok>
size_t runOf(const unsigned char* p, Ok ok) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok(x))) & 0xFFFF;
  return bad == 0 ? 16 : static_cast<size_t>(std::countr_zero(bad));
}
#endif

// Past the Base64 alphabet at `p`: certificates are most of an exchange's
// bytes, so sixteen at a time where the processor can.
const unsigned char* skipBase64(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  auto ok = [](__m128i x) {
    return _mm_or_si128(_mm_or_si128(inRange(x, 'A', 'Z'), inRange(x, 'a', 'z')),
                        _mm_or_si128(inRange(x, '0', '9'), _mm_or_si128(isByte(x, '+'), isByte(x, '/'))));
  };
  while (end - p >= 16) {
    const size_t n = runOf(p, ok);
    p += n;
    if (n < 16) return p;
  }
#endif
  while (p < end && json::kBase64Values[*p] >= 0) ++p;
  return p;
}

// Past the bytes at `p` that a string holds as they are (kPlain).
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  auto ok = [](__m128i x) {
    const __m128i special = _mm_or_si128(_mm_or_si128(isByte(x, '"'), isByte(x, '\\')),
                                         _mm_or_si128(isByte(x, '<'), _mm_or_si128(isByte(x, '>'), isByte(x, '&'))));
    return _mm_andnot_si128(special, _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)));
  };
  while (end - p >= 16) {
    const size_t n = runOf(p, ok);
    p += n;
    if (n < 16) return p;
  }
#endif
  while (p < end && kByteClass[*p] == kPlain) ++p;
  return p;
}

bool take(FormCursor& c, char want) {
  if (c.p == c.end || *c.p != want) return false;
  ++c.p;
  return true;
}

bool takeText(FormCursor& c, std::string_view want) {
  if (static_cast<size_t>(c.end - c.p) < want.size() || std::memcmp(c.p, want.data(), want.size()) != 0)
    return false;
  c.p += want.size();
  return true;
}

bool next(const FormCursor& c, char want) { return c.p != c.end && *c.p == want; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer spells hex digits in lower case only
}

// The four hex digits of a \u escape as json::Writer writes one: a control
// character other than \n \r \t, one of < > &, or U+2028 / U+2029.
bool writtenUnicodeEscape(const char* hex) {
  if (std::memcmp(hex, "202", 3) == 0) return hex[3] == '8' || hex[3] == '9';
  if (hex[0] != '0' || hex[1] != '0') return false;
  const int hi = hexDigit(hex[2]), lo = hexDigit(hex[3]);
  if (hi < 0 || lo < 0) return false;
  const int code = hi << 4 | lo;
  if (code < 0x20) return code != '\n' && code != '\r' && code != '\t';
  return code == '<' || code == '>' || code == '&';
}

// One string in written form; `raw` gets its text between the quotes.
bool string(FormCursor& c, std::string_view* raw = nullptr) {
  if (!take(c, '"')) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(c.p);
  const auto* end = reinterpret_cast<const unsigned char*>(c.end);
  const auto* start = p;
  for (;;) {
    p = skipPlain(p, end);
    if (p == end) return false;
    if (*p == '"') break;
    if (*p == '\\') {
      if (end - p < 2) return false;
      const unsigned char e = p[1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
        continue;
      }
      if (e != 'u' || end - p < 6 || !writtenUnicodeEscape(reinterpret_cast<const char*>(p + 2))) return false;
      p += 6;
      continue;
    }
    if (kByteClass[*p] == kEscaped) return false;
    const size_t n = json::MultiByteLength(p, end);
    if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) return false;
    p += n;
  }
  if (raw) *raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  c.p = reinterpret_cast<const char*>(p + 1);
  return true;
}

// Padded Base64 as json::Writer writes bytes: the bits the padding leaves
// over are zero, so decoding and encoding again gives the same text.
bool base64(FormCursor& c) {
  if (!take(c, '"')) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(c.p);
  const char* p = reinterpret_cast<const char*>(skipBase64(start, reinterpret_cast<const unsigned char*>(c.end)));
  const size_t n = static_cast<size_t>(p - c.p);
  size_t pad = 0;
  while (pad < 2 && p < c.end && *p == '=') ++p, ++pad;
  if (p == c.end || *p != '"' || (n + pad) % 4 != 0) return false;
  if (pad > 0) {
    const int last = json::kBase64Values[static_cast<unsigned char>(c.p[n - 1])];
    if ((last & (pad == 2 ? 0x0F : 0x03)) != 0) return false;
  }
  c.p = p + 1;
  return true;
}

// An integer in [lo, hi] as std::to_string spells it.
bool integer(FormCursor& c, int64_t lo, int64_t hi) {
  const char* p = c.p;
  if (p < c.end && *p == '-') ++p;
  if (p == c.end || *p < '0' || *p > '9') return false;
  if (*p == '0') {
    if (p != c.p) return false;  // "-0"
    ++c.p;
    return lo <= 0 && 0 <= hi;   // a digit after it fails the next take
  }
  int64_t v = 0;
  auto [to, ec] = std::from_chars(c.p, c.end, v);
  if (ec != std::errc() || v < lo || v > hi) return false;
  c.p = to;
  return true;
}

bool boolean(FormCursor& c) { return takeText(c, "true") || takeText(c, "false"); }

// "[" items "]", each read by `item`.
template <class Item>
bool list(FormCursor& c, Item item) {
  if (!take(c, '[')) return false;
  if (take(c, ']')) return true;
  do {
    if (!item(c)) return false;
  } while (take(c, ','));
  return take(c, ']');
}

// "{" members "}" with keys in ascending byte order (a std::map's order),
// each value read by `item`. A key with an escape gives up: its order is
// that of the bytes it stands for.
template <class Item>
bool map(FormCursor& c, Item item) {
  if (!take(c, '{')) return false;
  if (take(c, '}')) return true;
  std::string_view prev;
  bool first = true;
  do {
    std::string_view key;
    if (!string(c, &key) || key.find('\\') != std::string_view::npos) return false;
    if (!first && !(prev < key)) return false;
    prev = key;
    first = false;
    if (!take(c, ':') || !item(c)) return false;
  } while (take(c, ','));
  return take(c, '}');
}

template <class Item>
bool nullOr(FormCursor& c, Item item) {
  return takeText(c, "null") || item(c);
}

bool stringList(FormCursor& c) { return list(c, [](FormCursor& c) { return string(c); }); }
bool base64List(FormCursor& c) { return list(c, base64); }

}  // namespace

bool FormFields::Check(FormCursor& c) const {
  if (n_ > kMaxMembers || !take(c, '{')) return false;
  for (size_t i = 0; i < n_; ++i) {
    const Member& m = members_[i];
    if (m.kind == kTrueOrAbsent && next(c, '}')) continue;
    if (i > 0 && !take(c, ',')) return false;
    if (!take(c, '"') || !takeText(c, m.key) || !takeText(c, "\":") || !value(c, m)) return false;
  }
  return take(c, '}');
}

bool FormFields::value(FormCursor& c, const Member& m) {
  auto str = [](FormCursor& c) { return string(c); };
  switch (m.kind) {
    case kStr: return string(c);
    case kOptStr: return nullOr(c, str);
    case kBool: return boolean(c);
    case kTrueOrAbsent: return takeText(c, "true");
    case kInt64:
      return integer(c, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    case kInt: return integer(c, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    case kUint16: return integer(c, 0, 65535);
    case kBytes: return nullOr(c, base64);
    case kBytesList: return nullOr(c, base64List);
    case kChains: return nullOr(c, [](FormCursor& c) { return list(c, base64List); });
    case kStrList: return nullOr(c, stringList);
    case kStrMap: return nullOr(c, [&](FormCursor& c) { return map(c, str); });
    case kBoolMap: return nullOr(c, [](FormCursor& c) { return map(c, boolean); });
    case kHeaders: return nullOr(c, [](FormCursor& c) { return map(c, stringList); });
    case kRecord: return m.record(c);
    case kOptRecord: return nullOr(c, m.record);
  }
  return false;
}

}  // namespace kestrova::schema::internal
