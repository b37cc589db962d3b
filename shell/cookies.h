#pragma once
// A small cookie jar: keeps what Set-Cookie headers set, sends the matching
// cookies back, and persists itself as one JSON file in the profile
// directory. Safe for concurrent use (one mutex around the list).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "browserside/url.h"

namespace kestrova::shell {

struct Cookie {
  std::string name, value;
  std::string domain;  // without a leading dot
  std::string path = "/";
  bool host_only = true;
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "", "lax", "strict" or "none" (lower case)
  bool expired = false;   // Max-Age <= 0: removes the stored cookie
  bool operator==(const Cookie&) const = default;
};

// Parses one Set-Cookie value received from `url`; std::nullopt when the
// browser would reject it (no name=value pair, a Domain the host is not
// within, Secure from an insecure origin).
std::optional<Cookie> ParseSetCookie(const browserside::Url& url, std::string_view header);

class CookieJar {
 public:
  // Stores `c`, replacing a cookie with the same name, domain and path; an
  // expired `c` only removes that cookie.
  void Put(const Cookie& c);
  // The Cookie header value for a request to `url`, or "" when nothing
  // matches. `same_site` is false for a cross-site subresource request,
  // which only SameSite=None cookies accompany.
  std::string HeaderFor(const browserside::Url& url, bool same_site) const;
  std::vector<Cookie> All() const;

  Error Load(const std::string& path);  // a missing file is an empty jar
  Error Save(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;  // guarded by mu_
};

}  // namespace kestrova::shell
