#include "shell/request.h"

#include "base/json/json.h"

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

void writeOptString(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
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
  std::string top_site = r.TopUrl().Site();
  std::string frame_site = frameSite(r);
  std::optional<std::string> initiator, frame_origin;
  if (r.initiator) initiator = r.initiator->Origin();
  if (!r.IsMainFrameNavigation()) {
    frame_origin = r.initiator ? r.initiator->Origin() : r.TopUrl().Origin();
  }

  json::Writer w;
  w.BeginObject();
  w.Key("url").String(r.url.String());
  w.Key("method").String(r.method);
  w.Key("network_isolation_key").BeginObject()
      .Key("top_frame_site").String(top_site)
      .Key("frame_site").String(frame_site)
      .Key("nonce").Null()
      .Key("network_isolation_partition").String("general")
      .EndObject();
  w.Key("network_anonymization_key").BeginObject()
      .Key("top_frame_site").String(top_site)
      .Key("is_cross_site").Bool(frame_site != top_site)
      .Key("nonce").Null()
      .Key("network_isolation_partition").String("general")
      .EndObject();
  w.Key("is_subframe_document_resource").Bool(r.dest == Destination::kIframe);
  w.Key("is_main_frame_navigation").Bool(r.IsMainFrameNavigation());
  // Headers the page itself set, as opposed to those the network stack adds.
  w.Key("extra_headers").BeginObject();
  if (r.method == "POST" && !r.content_type.empty()) w.Key("Content-Type").String(r.content_type);
  if (r.method == "POST") w.Key("Origin").String(r.initiator ? r.initiator->Origin() : "null");
  if (r.IsNavigation()) w.Key("Upgrade-Insecure-Requests").String("1");
  w.EndObject();
  w.Key("load_flags").BeginObject().Key("LOAD_NORMAL").Bool(true).EndObject();
  w.Key("priority_incremental").Bool(r.dest == Destination::kImage);
  w.Key("privacy_mode").String("PRIVACY_MODE_DISABLED");
  w.Key("secure_dns_policy").String("ALLOW");
  w.Key("reporting_upload_depth").Int(0);
  w.Key("possibly_top_frame_origin").String(r.TopUrl().Origin());
  w.Key("frame_origin");
  writeOptString(w, frame_origin);
  w.Key("initiator");
  writeOptString(w, initiator);
  w.Key("idempotency").String("DEFAULT_IDEMPOTENCY");
  w.Key("fps_cache_filter").Null();
  w.Key("browser_run_id").Null();
  w.Key("kestrova_request_id").String(request_id);
  w.Key("cache_key").String(CacheKey(r));
  w.EndObject();
  return w.Take();
}

}  // namespace kestrova::shell
