#pragma once
// JSON as this tool writes it: compact, record members in declared order,
// map keys in ascending byte order, "<" ">" "&" written as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, invalid UTF-8 written as U+FFFD, byte
// strings as padded standard Base64, generic numbers as doubles in the
// shortest form that reads back the same (plain decimal from 1e-6 up to
// below 1e21, exponent form such as 1e+21 and 1e-07 outside).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/timefmt/time.h"

namespace kestrova::json {

// A generic decoded value. Objects keep their keys sorted by byte order.
using Value = nlohmann::json;

// Parses exactly one JSON value (surrounding white space allowed). Nesting
// deeper than kMaxDepth is refused so that no later recursive walk (Encode,
// copies and comparisons of Value) can exhaust a thread's stack, also under
// AddressSanitizer, whose frames are several times larger.
inline constexpr int kMaxDepth = 1000;
Result<Value> Parse(std::string_view text);
// Whether `text` is one valid JSON value.
bool Valid(std::string_view text);

// One member of an object, its value left as JSON text.
struct Member {
  std::string key;       // unescaped
  std::string_view raw;  // a slice of the text given to Members
};
// The members of one JSON object in text order (duplicates included), each
// value as the slice of `text` that spells it, valid while `text` is. Fails
// unless `text` is one valid JSON object. For records that keep a member as
// raw JSON, byte for byte.
Result<std::vector<Member>> Members(std::string_view text);

// `text`, one valid JSON value, laid out one member or element per line,
// each level indented by `indent` more, with ": " after keys; empty
// objects and arrays stay "{}" and "[]". Every token stays as written:
// keys in their order, numbers and string escapes unchanged. White space
// around the value is dropped. Fails as Parse does on invalid text.
Result<std::string> Indent(std::string_view text, std::string_view indent);

// Encodes a generic value (objects sorted, every number as a double).
std::string Encode(const Value& v);
// A JSON string literal of `s` with this tool's escapes.
std::string Quote(std::string_view s);

// Whether `stringified`, a value as JavaScript's JSON.stringify spells it,
// is the value that `ours` (this tool's writer's text) spells, to the
// letter but for the escapes where the two differ: we write "<", ">", "&",
// U+2028 and U+2029 as \u escapes and backspace and form feed as \u0008
// and \u000c, JSON.stringify the first five as they are and the last two as
// \b and \f. Anything else that differs gives false, also when both spell
// the same value otherwise (so false decides nothing).
bool SameAsStringified(std::string_view ours, std::string_view stringified);

// Builds compact JSON text; commas and colons are placed automatically.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bytes(std::string_view b);  // Base64 string
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Time(const timefmt::Time& t);  // RFC 3339 with nanoseconds
  // One JSON value given as text, written compact with this tool's escapes
  // inside its strings. Empty text is written as null. Text that is not one
  // valid value is written as null and recorded in error().
  Writer& Raw(std::string_view json);
  Writer& Value(const json::Value& v);   // as Encode
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first failure of Raw, if any; the text is then not what was meant.
  const Error& error() const { return err_; }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  Error err_;
};

// Reads consecutive JSON values from a stream, skipping white space between
// them. Next/NextRaw return ErrEOF() at a clean end, an error wrapping
// ErrUnexpectedEOF() when the data ends inside a value, and a syntax error
// otherwise. After a failure every later call fails the same way. Only the
// current value is buffered (plus at most one read chunk), and nothing is
// read past the end of a value that closes with a bracket or quote, so a
// peer that sends one object and waits is answered at once. Not thread-safe.
class Decoder {
 public:
  // Borrows `r`, which must outlive the decoder.
  explicit Decoder(io::Reader& r);
  Result<std::string> NextRaw();
  // NextRaw in two steps, for a caller whose own reading of a value checks
  // its syntax too: the next value's text as it stands (a slice of the
  // decoder's buffer, valid until the next call), and, should the caller's
  // reading fail, NextRaw's check of that text (its error sticks as NextRaw's
  // does).
  Result<std::string_view> NextUnchecked();
  Result<std::string> CheckRaw(std::string_view raw);
  Result<Value> Next();
  // The next non-space byte without consuming it; ErrEOF() at the end.
  Result<char> Peek();

 private:
  Error fill();
  Error skipSpace();
  Result<std::string_view> scan();
  io::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  Error err_;                // what the reader reported last (sticky)
  Error bad_;                // a syntax error or cut-short value (sticky)
  std::vector<char> chunk_;  // read buffer, allocated on first read
  int empty_reads_ = 0;      // reads that returned neither data nor error
};

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kestrova::json
