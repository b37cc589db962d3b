#include "shell/request.h"

#include "base/json/json.h"
#include "browserside/manifest.h"

namespace kestrova::shell {
namespace {

std::string_view accept(Destination d) {
  switch (d) {
    case Destination::kDocument:
    case Destination::kIframe:
      return "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
             "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7";
    case Destination::kStyle: return "text/css,*/*;q=0.1";
    case Destination::kImage: return "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
    case Destination::kScript: return "*/*";
  }
  return "*/*";
}

// The site of the frame that makes the request.
std::string frameSite(const RequestSpec& r) {
  if (r.IsNavigation()) return r.url.Site();
  return r.initiator ? r.initiator->Site() : r.url.Site();
}

}  // namespace

std::string FetchSite(const RequestSpec& r) {
  if (!r.initiator) return "none";
  if (r.initiator->Origin() == r.url.Origin()) return "same-origin";
  if (r.initiator->Site() == r.url.Site()) return "same-site";
  return "cross-site";
}

std::string Referrer(const RequestSpec& r) {
  if (!r.initiator) return "";
  if (r.initiator->Secure() && !r.url.Secure()) return "";
  if (r.initiator->Origin() == r.url.Origin()) return r.initiator->String();
  return r.initiator->Origin() + "/";
}

bool SendsSameSiteCookies(const RequestSpec& r) {
  if (r.IsMainFrameNavigation()) return true;
  return r.TopUrl().Site() == r.url.Site() && FetchSite(r) != "cross-site";
}

std::vector<Header> RequestHeaders(const RequestSpec& r, std::string_view cookie) {
  bool post = r.method == "POST";
  std::vector<Header> h;
  h.push_back({"Host", r.url.HostPort()});
  h.push_back({"Connection", "keep-alive"});
  if (post) h.push_back({"Content-Length", std::to_string(r.body.size())});
  if (post && r.IsNavigation()) h.push_back({"Cache-Control", "max-age=0"});
  h.push_back({"sec-ch-ua", std::string(kSecChUa)});
  h.push_back({"sec-ch-ua-mobile", "?0"});
  h.push_back({"sec-ch-ua-platform", "\"macOS\""});
  if (post) {
    h.push_back({"Origin", r.initiator ? r.initiator->Origin() : "null"});
    if (!r.content_type.empty()) h.push_back({"Content-Type", r.content_type});
  }
  if (r.IsNavigation()) h.push_back({"Upgrade-Insecure-Requests", "1"});
  h.push_back({"User-Agent", std::string(kUserAgent)});
  h.push_back({"Accept", std::string(accept(r.dest))});
  h.push_back({"Sec-Fetch-Site", FetchSite(r)});
  h.push_back({"Sec-Fetch-Mode", r.IsNavigation() ? "navigate" : "no-cors"});
  if (r.user_activated && r.IsNavigation()) h.push_back({"Sec-Fetch-User", "?1"});
  h.push_back({"Sec-Fetch-Dest", std::string(DestinationName(r.dest))});
  if (std::string ref = Referrer(r); !ref.empty()) h.push_back({"Referer", ref});
  h.push_back({"Accept-Encoding", std::string(kAcceptEncoding)});
  h.push_back({"Accept-Language", std::string(kAcceptLanguage)});
  if (!cookie.empty()) h.push_back({"Cookie", std::string(cookie)});
  return h;
}

std::string CacheKey(const RequestSpec& r) {
  // A POST carries an upload identifier in Chrome's key; a fixed 1 is
  // enough to keep it apart from the GET of the same URL.
  return std::string(r.method == "POST" ? "1/1/" : "1/0/") + "_dk_" + r.TopUrl().Site() + " " +
         frameSite(r) + " " + r.url.String();
}

std::string ManifestJSON(const RequestSpec& r, std::string_view request_id) {
  browserside::ManifestFields m;
  m.url = r.url.String();
  m.method = r.method;
  m.top_frame_site = r.TopUrl().Site();
  m.frame_site = frameSite(r);
  m.is_subframe_document_resource = r.dest == Destination::kIframe;
  m.is_main_frame_navigation = r.IsMainFrameNavigation();
  if (r.method == "POST" && !r.content_type.empty()) m.extra_headers["Content-Type"] = r.content_type;
  if (r.method == "POST") m.extra_headers["Origin"] = r.initiator ? r.initiator->Origin() : "null";
  if (r.IsNavigation()) m.extra_headers["Upgrade-Insecure-Requests"] = "1";
  m.priority_incremental = r.dest == Destination::kImage;
  m.possibly_top_frame_origin = r.TopUrl().Origin();
  if (r.initiator) m.initiator = r.initiator->Origin();
  if (!r.IsMainFrameNavigation()) m.frame_origin = r.initiator ? r.initiator->Origin() : r.TopUrl().Origin();
  m.kestrova_request_id = request_id;
  m.cache_key = CacheKey(r);
  return browserside::ManifestJSON(m);
}

}  // namespace kestrova::shell
