#pragma once
// The few URL operations a page loader needs: parsing absolute http(s)
// URLs, resolving the references found in a page against it, and the
// origin and site comparisons behind Sec-Fetch-Site, Referer and cookies.

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::browserside {

struct Url {
  std::string scheme;  // lower case: http, https, ws or wss
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit port, or ""
  std::string path;    // path and query as written, always beginning with "/"

  // "scheme://host[:port]" with the default port left out.
  std::string Origin() const;
  // Host header value: host[:port], IPv6 in brackets, default port left out.
  std::string HostPort() const;
  // The schemeful site, "scheme://" and the registrable domain (the public
  // suffix and one label before it, by the system's public-suffix list);
  // hosts without one (localhost, IP literals, a bare suffix) are their own
  // site. ws and wss count as http and https, as Chrome counts them.
  std::string Site() const;
  std::string String() const { return Origin() + path; }
  bool Secure() const { return scheme == "https" || scheme == "wss"; }
  // The path without its query.
  std::string PathOnly() const { return path.substr(0, path.find('?')); }
};

// Parses an absolute URL with one of the schemes above; the fragment is
// dropped. Errors read "parse url \"...\": <reason>".
Result<Url> ParseUrl(std::string_view raw);

// The registrable domain of a lower-case host name, "" when it has none
// (an IP literal, a single label, a public suffix itself). The rules come
// from /usr/share/publicsuffix/public_suffix_list.dat (Debian's
// publicsuffix); without that file every host is its own registrable
// domain.
std::string RegistrableDomain(std::string_view host);

// Resolves a reference taken from a page (absolute, scheme-relative,
// absolute-path, query-only or relative path) against `base`. References
// the loader does not fetch (data:, javascript:, mailto:, fragment-only, an
// empty one) are errors.
Result<Url> ResolveUrl(const Url& base, std::string_view ref);

}  // namespace kestrova::browserside
