#pragma once
// What a page request looks like from the browser: its header lines in
// Chrome 133's order and spelling, and the Manifest that describes it on
// the control socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/html.h"
#include "shell/http1.h"
#include "browserside/url.h"

namespace kestrova::shell {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";

struct RequestSpec {
  std::string method = "GET";
  browserside::Url url;
  Destination dest = Destination::kDocument;
  // The document whose page asked for this request; none for a navigation
  // the user typed.
  std::optional<browserside::Url> initiator;
  // The top-level document; none for a top-level navigation (the request
  // itself is the top).
  std::optional<browserside::Url> top;
  bool user_activated = false;  // typed or clicked: Sec-Fetch-User
  std::string body;
  std::string content_type;

  bool IsNavigation() const { return dest == Destination::kDocument || dest == Destination::kIframe; }
  bool IsMainFrameNavigation() const { return dest == Destination::kDocument && !top; }
  // The top-level site's URL: `top`, or the request's own URL at the top.
  const browserside::Url& TopUrl() const { return top ? *top : url; }
};

// Sec-Fetch-Site: "none", "same-origin", "same-site" or "cross-site".
std::string FetchSite(const RequestSpec& r);
// Referer under the default policy (strict-origin-when-cross-origin); "" for none.
std::string Referrer(const RequestSpec& r);
// Whether SameSite=Lax/Strict cookies go with the request.
bool SendsSameSiteCookies(const RequestSpec& r);
// The request's header lines, in order; `cookie` is "" for none.
std::vector<Header> RequestHeaders(const RequestSpec& r, std::string_view cookie);
// The HTTP cache key, in Chrome's form: "1/0/_dk_<top site> <frame site> <url>".
std::string CacheKey(const RequestSpec& r);
// The Manifest JSON object.
std::string ManifestJSON(const RequestSpec& r, std::string_view request_id);

}  // namespace kestrova::shell
