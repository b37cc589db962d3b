#pragma once
// Reading JSON text in place, token by token, for decoders that fill their
// records straight from the text instead of building a generic Value first.
//
// A Scanner takes only what Parse surely takes: every call that returns
// false (a syntax error, a lone surrogate, a number that is not a plain
// integer that fits, nesting past kMaxDepth, an unexpected kind of value)
// decides nothing, and the caller falls back to Parse, which decides and
// words the error. Once a call has failed the scanner stays failed.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::json {

class Scanner {
 public:
  // Borrows `text`, which must outlive the scanner.
  explicit Scanner(std::string_view text);

  bool ok() const { return ok_; }

  // Whether the next value is null, consuming it when it is.
  bool Null();
  // The next value as a string, a bool, or a plain integer literal (no
  // fraction, no exponent) that fits the type.
  bool String(std::string& out);
  // The next value as a string that is only checked, not kept.
  bool SkipString();
  bool Bool(bool& out);
  bool Int(int64_t& out);
  bool Uint(uint64_t& out);
  // Passes over the next value, checking it.
  bool Skip();
  // The same, giving the value's text as it stands (a slice of the text
  // given to the scanner, without the white space around it).
  bool Raw(std::string_view& out);

  // An object: BeginObject consumes "{"; then each NextKey reads a key and
  // its ":" until it returns false at the closing "}" (consumed) or on a
  // failure (ok() tells them apart). The member's value is read next.
  bool BeginObject();
  bool NextKey(std::string& key);
  // The same with the key as a view: of the text itself when the key is
  // spelled without escapes (the common case, nothing copied), else of its
  // unescaped copy inside the scanner; valid until the next call.
  bool NextKey(std::string_view& key);
  // An array: BeginArray consumes "["; NextItem is true while an element
  // follows, false at the closing "]" (consumed) or on a failure.
  bool BeginArray();
  bool NextItem();

  // Whether nothing but white space remains.
  bool Finish();

 private:
  bool fail();
  void skipSpace();
  // Consumes `c` (after white space) when it is next.
  bool take(char c);
  // Consumes the opening `bracket` of a container.
  bool open(char bracket);
  // The end of a container at the current position: the closing `close`,
  // or a "," before the next item.
  bool next(char close);
  bool integer(bool& negative, std::string_view& digits);

  const char* p_;
  const char* end_;
  int depth_ = 0;        // containers open around the current position
  bool first_ = false;   // no item read yet in the innermost container
  bool ok_ = true;
  std::string key_;  // the last key that had to be unescaped
};

}  // namespace kestrova::json
