#pragma once
// HTTP header maps keyed by canonical names, plus the small helpers every
// HTTP/1.x and HTTP/2 path here shares.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::http {

// Canonical name -> values in the order received. Several lines with the
// same name (two Cookie lines, say) stay separate values.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case. A name holding a byte that is
// not a token character (a space, say) is returned unchanged, so that
// malformed names are never silently merged with valid ones.
std::string CanonicalHeaderKey(std::string_view name);

// First value of `name` (canonicalised), or "".
std::string HeaderGet(const Header& h, std::string_view name);
// All values of `name` (canonicalised); empty when absent.
const std::vector<std::string>& HeaderValues(const Header& h, std::string_view name);
void HeaderAdd(Header& h, std::string_view name, std::string value);
void HeaderSet(Header& h, std::string_view name, std::string value);
void HeaderDel(Header& h, std::string_view name);

// Whether `c` may appear in a header name (RFC 9110 token).
bool IsTokenChar(unsigned char c);
// Whether `s` is a token: a valid header name or method, never empty.
bool IsToken(std::string_view s);
// Whether the comma-separated header value list `v` holds `token`, compared
// without regard to case.
bool HasToken(std::string_view v, std::string_view token);
// ASCII lower case.
std::string ToLower(std::string_view s);
// Strips spaces and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

// The standard reason phrase for `code` ("OK", "Not Found"), or "".
std::string_view StatusText(int code);

}  // namespace kestrova::http
