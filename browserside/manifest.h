#pragma once
// The Manifest that a browser sends with each "stream" message: what it
// knows of one request. The fields a browser fills differ by browser; the
// form is one.

#include <optional>
#include <string>

#include "base/json/json.h"

namespace kestrova::browserside {

struct ManifestFields {
  std::string url;
  std::string method;
  std::string top_frame_site;  // network isolation keys: schemeful sites
  std::string frame_site;
  bool is_subframe_document_resource = false;
  bool is_main_frame_navigation = false;
  // Headers the page itself set, as opposed to those the network stack adds.
  json::Value extra_headers = json::Value::object();
  bool priority_incremental = false;
  std::string possibly_top_frame_origin;
  std::optional<std::string> frame_origin;
  std::optional<std::string> initiator;
  std::string kestrova_request_id;
  std::string cache_key;
};

// The Manifest JSON object. Fields a browser cannot see get Chromium's
// values for an ordinary page request (LOAD_NORMAL, privacy mode disabled,
// secure DNS allowed, default idempotency, no nonce, the "general"
// partition).
std::string ManifestJSON(const ManifestFields& m);

}  // namespace kestrova::browserside
