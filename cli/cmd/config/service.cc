#include "cli/cmd/config/service.h"

#include <cstdlib>

#include "base/http/client.h"
#include "base/http/header.h"
#include "cli/cmd/config/config.h"
#include "cli/version/version.h"

namespace kestrova::config {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

Result<http::URL> requestURL(const std::string& base, const Call& call) {
  auto bad = [&](std::string_view why) {
    const char* env = std::getenv("KESTROVA_API_URL");
    std::string from = env && *env ? " (KESTROVA_API_URL)" : "";
    return Error::New("invalid service URL " + Quote(base) + from + ": " + std::string(why));
  };
  std::string scheme = http::ToLower(base.substr(0, base.find("://") + 1));
  if (scheme != "https:" && scheme != "http:") return bad("the scheme must be https or http");
  if (base.find_first_of("?#") != std::string::npos) return bad("a base URL has no query or fragment");
  std::string raw = base + call.path;
  if (!call.query.empty()) raw += "?" + call.query;
  Result<http::URL> url = http::ParseURL(raw);
  if (!url.ok()) return bad(url.error().message());
  if (url->Hostname().empty()) return bad("no host");
  return url;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  return http::ToLower(http::TrimOWS(t));
}

bool jsonContentType(std::string_view content_type) {
  std::string t = mediaType(content_type);
  // text/plain is what a server sends for a body it did not label.
  return t.empty() || t == "application/json" || t == "text/plain" ||
         (t.starts_with("application/") && t.ends_with("+json"));
}

// Whether the reply may hold JSON, before its body is read as JSON.
Error checkJSONReply(const Reply& reply) {
  if (!jsonContentType(reply.content_type)) {
    return Error::New("unexpected content type " + Quote(reply.content_type) + " (want application/json)");
  }
  if (reply.body.empty()) return Error::New("empty reply body");
  return {};
}

}  // namespace

Result<Reply> Send(Call call) {
  Result<http::URL> url = requestURL(BaseURL(), call);
  if (!url.ok()) return url.error();
  http::Request req;
  req.method = call.method;
  req.url = *url;
  http::HeaderSet(req.header, "User-Agent", "kestrova/" + version::BuildVersion);
  http::HeaderSet(req.header, "Authorization", "Bearer " + call.token);
  req.header_order = {"User-Agent", "Content-Length", "Authorization"};
  if (call.json) {
    http::HeaderSet(req.header, "Content-Type", "application/json");
    req.header_order.push_back("Content-Type");
  }
  req.content_length = static_cast<int64_t>(call.body.size());
  if (!call.body.empty()) req.body = std::make_unique<io::StringReader>(std::move(call.body));

  Result<http::Response> resp = http::RoundTrip(req);
  if (!resp.ok()) return resp.error();
  Reply reply;
  reply.status = resp->status_code;
  reply.status_text = std::to_string(resp->status_code);
  if (!resp->status.empty()) reply.status_text += " " + resp->status;
  reply.content_type = http::HeaderGet(resp->header, "Content-Type");
  Result<std::string> body = io::ReadAll(*resp->body);
  (void)resp->body->Close();  // what was read is all there is to have
  if (!body.ok()) return body.error();
  reply.body = std::move(*body);
  return reply;
}

Result<Reply> SendExpecting(Call call, int want) {
  Result<Reply> reply = Send(std::move(call));
  if (!reply.ok()) return reply.error();
  if (reply->status != want) return APIError(*reply);
  return reply;
}

Result<std::string> RequiredArg(const std::vector<std::string>& args, std::string_view what) {
  if (args.empty() || args[0].empty()) return Error::New(std::string(what) + " required");
  return args[0];
}

Error APIError(const Reply& reply) {
  return Error::New("api error: " + (reply.body.empty() ? reply.status_text : reply.body));
}

Result<std::string> PathSegment(std::string_view what, std::string_view id) {
  if (id == "." || id == "..") return Error::New("invalid " + std::string(what) + " " + Quote(id));
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

Result<json::Value> DecodeJSON(const Reply& reply) {
  if (Error e = checkJSONReply(reply)) return e;
  return json::Parse(reply.body);
}

Result<std::string> StringMember(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return Error::New("reply is not a JSON object");
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New(std::string(key) + " is not a string");
  return it->get<std::string>();
}

Error PrintJSON(const Reply& reply, io::Writer& out) {
  if (Error e = checkJSONReply(reply)) return Wrap(e, "decode response");
  Result<std::string> text = json::Indent(reply.body, "  ");
  if (!text.ok()) return Wrap(text.error(), "decode response");
  return out.Write(*text + "\n");
}

}  // namespace kestrova::config
