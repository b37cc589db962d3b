#pragma once
// Text forms of log record keys and values.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::logging {

// Whether a key or value must be quoted in a record: it is empty, or holds
// a space, '=', '"', a control character, invalid UTF-8, or a character
// that is a space or not printable.
bool NeedsQuoting(std::string_view s);
// A double-quoted string with backslash escapes (\n, \t, \", \\, \xff for
// bytes that are not UTF-8, \u00a0 and \U000f0000 for unprintable characters).
std::string QuoteText(std::string_view s);
// `s` with its control characters escaped (\n, \r, \t, \x1b for the other
// C0 controls and DEL, \u009b for C1 controls) and everything else as it
// is: for text from elsewhere that goes to a terminal line by line.
std::string EscapeControls(std::string_view s);
// Appends `s` bare, or quoted when NeedsQuoting.
void AppendText(std::string& b, std::string_view s);
// The shortest text that reads back as the same double, in exponent form
// below 1e-4 and from 1e+06 up (1e+06, 1.5e-05), plain decimal between.
std::string FormatFloat(double v);
// Printable per Unicode (letters, marks, numbers, punctuation, symbols and
// the ASCII space). Outside ASCII this knows the unprintable ranges that
// appear in practice (C1 controls, format characters, non-ASCII spaces,
// separators, private use, surrogates and noncharacters).
bool IsPrintRune(char32_t r);

}  // namespace kestrova::logging
