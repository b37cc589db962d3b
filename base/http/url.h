#pragma once
// URLs as HTTP messages carry them. The path and query keep their escaped
// wire form: a proxy must send upstream exactly the bytes the client wrote,
// so nothing here decodes and re-encodes.

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::http {

struct URL {
  std::string scheme;     // lower case, "" for origin-form request targets
  std::string userinfo;   // as written, without the "@"
  std::string host;       // host[:port] as written; IPv6 literals keep brackets
  std::string path;       // escaped form; may be empty
  std::string raw_query;  // without the "?"
  bool force_query = false;  // "?" present with nothing after it
  std::string fragment;   // without the "#"; never set for request targets

  // scheme://userinfo@host/path?query#fragment, omitting absent parts.
  std::string String() const;
  // path?query as sent on a request line; "/" when the path is empty.
  std::string RequestURI() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // The explicit port, or "".
  std::string Port() const;
};

// Parses an absolute URL or a relative reference ("/a?b#c").
// Errors read "parse \"<url>\": <reason>".
Result<URL> ParseURL(std::string_view raw);

// Parses a request target: "*", origin-form ("/p?q") or absolute-form. A
// "#" is part of the path or query, as on the wire.
Result<URL> ParseRequestURI(std::string_view raw);

}  // namespace kestrova::http
