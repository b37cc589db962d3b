#include "base/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/base64.h"
#include "base/json/fast.h"
#include "base/json/utf8.h"

namespace kestrova::json {

namespace {

// Appends the Base64 of `data` to `out`, written in place: certificates
// make up most of an exchange record's bytes.
void appendBase64(std::string& out, std::string_view data) {
  const size_t at = out.size();
  out.resize(at + (data.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, p += 4) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    p[0] = kBase64Alphabet[v >> 18];
    p[1] = kBase64Alphabet[(v >> 12) & 63];
    p[2] = kBase64Alphabet[(v >> 6) & 63];
    p[3] = kBase64Alphabet[v & 63];
  }
  if (const size_t rest = n - i; rest > 0) {
    const uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    p[0] = kBase64Alphabet[v >> 18];
    p[1] = kBase64Alphabet[(v >> 12) & 63];
    p[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
}

// Decodes whole groups of four Base64 characters from the start of `text`
// into `out`, up to the first group that holds anything else (padding, a
// line break, a bad byte); returns how many characters it took.
size_t decodeBase64Groups(std::string_view text, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t at = out.size();
  out.resize(at + text.size() / 4 * 3);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4, p += 3) {
    const int a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]];
    const int c = kBase64Values[in[i + 2]], d = kBase64Values[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    p[0] = static_cast<char>(v >> 16);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return i;
}

}  // namespace
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms and surrogates included).
size_t utf8Len(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return p[0] < 0x80 ? 1 : MultiByteLength(p, p + s.size());
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Whether the 8 bytes at `p` are all written as they are: printable ASCII
// other than the quote, the backslash and "<", ">", "&". Each test is
// exact for the word as a whole (a borrow can only start at a byte that is
// itself a hit).
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t hits = hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) | hasZero(x ^ (kOnes * '<')) |
                        hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&')) |
                        ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
  return hits == 0;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  // Plain printable ASCII goes across a run at a time, a word at a time
  // while it lasts.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      size_t j = i + 1;
      while (s.size() - j >= 8 && plainWord(s.data() + j)) j += 8;
      while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that JSON embedded in HTML cannot end a script element.
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) appendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain decimal from 1e-6
// up to below 1e21 (and zero), exponent form outside.
void appendDouble(std::string& out, double x) {
  if (!std::isfinite(x)) {
    // JSON has no spelling for these; null is what a reader can cope with.
    out += "null";
    return;
  }
  if (x == 0) {
    // Negative zero too: the parser reads "-0" as the integer 0, so writing
    // "-0" would not survive a round trip.
    out += '0';
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sci);
    return;
  }
  // Lay the shortest digits out without an exponent ourselves: the fixed
  // form of to_chars may print more digits than needed for large values.
  size_t p = 0;
  if (sci[p] == '-') out += sci[p++];
  std::string digits;
  while (p < sci.size() && sci[p] != 'e') {
    if (sci[p] != '.') digits += sci[p];
    ++p;
  }
  int exp = 0;
  std::from_chars(sci.data() + p + 1 + (sci[p + 1] == '+'), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void appendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      appendDouble(out, static_cast<double>(v.get<int64_t>()));
      break;
    case Value::value_t::number_unsigned:
      appendDouble(out, static_cast<double>(v.get<uint64_t>()));
      break;
    case Value::value_t::number_float:
      appendDouble(out, v.get<double>());
      break;
    case Value::value_t::string:
      appendQuoted(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary: {
      const auto& bin = v.get_binary();
      appendQuoted(out, Base64Encode(std::string_view(
                            reinterpret_cast<const char*>(bin.data()), bin.size())));
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      // The object map orders keys by std::string comparison, which is
      // unsigned byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, k);
        out += ':';
        appendValue(out, e);
      }
      out += '}';
      break;
    }
  }
}

// Whether brackets nest deeper than kMaxDepth anywhere in `text`.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Error parseError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.find("unexpected end of input") != std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what[0] == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return Error::New("invalid JSON: " + std::string(what));
}

const Error& errTooDeep() {
  static const Error& err = *new Error(Error::New("exceeded max depth"));
  return err;
}

// Writes one valid JSON value compact, escaping as appendQuoted does inside
// its strings. Escapes already present are kept as they are.
void appendCompact(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (internal::IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string: find its end, then re-quote the unescaped stretches.
    out += '"';
    ++i;
    while (i < text.size()) {
      char d = text[i];
      if (d == '\\') {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (d == '"') {
        out += '"';
        ++i;
        break;
      }
      size_t j = i;
      while (j < text.size() && text[j] != '\\' && text[j] != '"') ++j;
      std::string part;
      appendQuoted(part, text.substr(i, j - i));
      out.append(part, 1, part.size() - 2);
      i = j;
    }
  }
}

// End of the string that starts at text[i] == '"' (one past its quote).
size_t stringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// End of the value that starts at text[i], in text already known valid.
size_t valueEnd(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '"') return stringEnd(text, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < text.size()) {
      c = text[i];
      if (c == '"') {
        i = stringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  while (i < text.size() && !internal::IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

}  // namespace

Result<std::vector<Member>> Members(std::string_view text) {
  if (!Valid(text)) {
    Result<Value> v = Parse(text);
    return v.ok() ? Error::New("invalid JSON value") : v.error();
  }
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && internal::IsSpace(text[i])) ++i;
  };
  skip();
  if (text[i] != '{') return Error::New("not a JSON object");
  ++i;
  std::vector<Member> out;
  for (;;) {
    skip();
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      skip();
    }
    size_t key_end = stringEnd(text, i);
    // The text is valid, so a key without escapes is its bytes between the
    // quotes.
    std::string_view quoted = text.substr(i, key_end - i);
    std::string key;
    if (quoted.find('\\') == std::string_view::npos) {
      key.assign(quoted.substr(1, quoted.size() - 2));
    } else {
      Result<Value> v = Parse(quoted);
      if (!v.ok()) return v.error();
      key = v->get<std::string>();
    }
    i = key_end;
    skip();
    ++i;  // ':'
    skip();
    size_t end = valueEnd(text, i);
    out.push_back(Member{std::move(key), text.substr(i, end - i)});
    i = end;
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  if (Value v; internal::FastParse(text, v)) return v;
  if (tooDeep(text)) return errTooDeep();
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  }
}

bool Valid(std::string_view text) {
  if (internal::FastValid(text)) return true;
  return !tooDeep(text) && Value::accept(text.begin(), text.end());
}

std::string Encode(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  appendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::Bytes(std::string_view b) {
  beforeValue();
  out_ += '"';
  appendBase64(out_, b);  // the Base64 alphabet needs no escapes
  out_ += '"';
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  appendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Time(const timefmt::Time& t) {
  beforeValue();
  appendQuoted(out_, timefmt::FormatRFC3339Nano(t));
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  if (json.empty()) {
    out_ += "null";
    return *this;
  }
  if (!Valid(json)) {
    if (!err_) err_ = Error::New("invalid raw JSON value");
    out_ += "null";
    return *this;
  }
  appendCompact(out_, json);
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  beforeValue();
  appendValue(out_, v);
  return *this;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  // Plain groups of four in one pass; the rest (padding, line breaks, what
  // is wrong) one character at a time from there.
  size_t i = decodeBase64Groups(text, out);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;  // line breaks are tolerated, as MIME writes them
    if (c == '=') break;
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    if (have != 0) return bad(text.size());
    return out;
  }
  // Padding: exactly 4 - have '=' signs, then nothing but line breaks.
  if (have < 2) return bad(i);
  const size_t pad_at = i;
  int pads = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    if (text[i] != '=' || pads == 4 - have) return bad(i);
    ++pads;
  }
  if (pads != 4 - have) return bad(pad_at);
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

namespace {

// What JSON.stringify writes where this writer writes the escape `esc`
// (six characters, "\u" and four hex digits); empty when it writes the same.
std::string_view stringifiedForm(std::string_view esc) {
  if (esc == "\\u003c") return "<";
  if (esc == "\\u003e") return ">";
  if (esc == "\\u0026") return "&";
  if (esc == "\\u2028") return "\xE2\x80\xA8";
  if (esc == "\\u2029") return "\xE2\x80\xA9";
  if (esc == "\\u0008") return "\\b";
  if (esc == "\\u000c") return "\\f";
  return {};
}

}  // namespace

bool SameAsStringified(std::string_view ours, std::string_view stringified) {
  size_t i = 0, j = 0;
  while (i < ours.size()) {
    // A run without escapes must match as it is.
    size_t stop = ours.find('\\', i);
    if (stop == std::string_view::npos) stop = ours.size();
    const size_t run = stop - i;
    if (stringified.substr(j, run) != ours.substr(i, run)) return false;
    i += run;
    j += run;
    if (i == ours.size()) break;
    // An escape: ours is written whole (a backslash never stands alone in
    // our text), so it is either "\u" and four digits or two characters.
    const size_t len = i + 1 < ours.size() && ours[i + 1] == 'u' ? 6 : 2;
    std::string_view esc = ours.substr(i, len);
    std::string_view theirs = len == 6 ? stringifiedForm(esc) : std::string_view();
    if (theirs.empty()) theirs = esc;
    if (stringified.substr(j, theirs.size()) != theirs) return false;
    i += esc.size();
    j += theirs.size();
  }
  return j == stringified.size();
}

}  // namespace kestrova::json
