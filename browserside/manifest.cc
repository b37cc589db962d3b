#include "browserside/manifest.h"

namespace kestrova::browserside {
namespace {

void optString(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

}  // namespace

std::string ManifestJSON(const ManifestFields& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("url").String(m.url);
  w.Key("method").String(m.method);
  w.Key("network_isolation_key").BeginObject()
      .Key("top_frame_site").String(m.top_frame_site)
      .Key("frame_site").String(m.frame_site)
      .Key("nonce").Null()
      .Key("network_isolation_partition").String("general")
      .EndObject();
  w.Key("network_anonymization_key").BeginObject()
      .Key("top_frame_site").String(m.top_frame_site)
      .Key("is_cross_site").Bool(m.frame_site != m.top_frame_site)
      .Key("nonce").Null()
      .Key("network_isolation_partition").String("general")
      .EndObject();
  w.Key("is_subframe_document_resource").Bool(m.is_subframe_document_resource);
  w.Key("is_main_frame_navigation").Bool(m.is_main_frame_navigation);
  w.Key("extra_headers").Value(m.extra_headers);
  w.Key("load_flags").BeginObject().Key("LOAD_NORMAL").Bool(true).EndObject();
  w.Key("priority_incremental").Bool(m.priority_incremental);
  w.Key("privacy_mode").String("PRIVACY_MODE_DISABLED");
  w.Key("secure_dns_policy").String("ALLOW");
  w.Key("reporting_upload_depth").Int(0);
  w.Key("possibly_top_frame_origin").String(m.possibly_top_frame_origin);
  w.Key("frame_origin");
  optString(w, m.frame_origin);
  w.Key("initiator");
  optString(w, m.initiator);
  w.Key("idempotency").String("DEFAULT_IDEMPOTENCY");
  w.Key("fps_cache_filter").Null();
  w.Key("browser_run_id").Null();
  w.Key("kestrova_request_id").String(m.kestrova_request_id);
  w.Key("cache_key").String(m.cache_key);
  w.EndObject();
  return w.Take();
}

}  // namespace kestrova::browserside
