#pragma once
// Calls to the service, as every service command makes them: the base URL
// with the path appended as is, IDs as one escaped path segment, query
// values percent-encoded, "Authorization: Bearer <token>", JSON bodies with
// "Content-Type: application/json" and archives as raw bytes without one.
// One request per call; nothing is retried.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/json/json.h"

namespace kestrova::config {

struct Call {
  Call(std::string method, std::string path, std::string token, std::string body = "", bool json = false)
      : method(std::move(method)), path(std::move(path)), token(std::move(token)), body(std::move(body)),
        json(json) {}
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string path;    // appended to BaseURL() as is: escape IDs with PathSegment
  std::string token;   // the API token
  std::string body;    // sent when not empty; POST and PATCH always carry a length
  bool json = false;   // the body is JSON (Content-Type application/json)
  std::string query;   // already encoded, without "?"; "" for none
};

struct Reply {
  int status = 0;
  std::string status_text;   // "404 Not Found"
  std::string content_type;  // as sent; "" when absent
  std::string body;          // read whole
};

// Sends `call` to the service at BaseURL() and reads the reply whole. A
// transport failure comes back as the HTTP client reports it
// (`<method> "<url>": <cause>`); a base URL that cannot form a request
// fails with "invalid service URL %q: <why>". The token shows in no error.
Result<Reply> Send(Call call);

// Sends `call` and returns the reply when its status is `want`; any other
// status fails with APIError.
Result<Reply> SendExpecting(Call call, int want);

// "api error: %s" with the reply's raw body (its status line when the body
// is empty, which would say nothing).
Error APIError(const Reply& reply);

// The first command-line argument: "<what> required" when there is none
// or it is empty (an empty ID would name the collection itself).
Result<std::string> RequiredArg(const std::vector<std::string>& args, std::string_view what);

// `id` escaped as one path segment. An ID that would name another
// resource once a server resolves the path ("." or "..") is refused with
// "invalid %s %q" (`what` names the argument, e.g. "session_id").
Result<std::string> PathSegment(std::string_view what, std::string_view id);
// `s` percent-encoded as a query value (a space becomes "+").
std::string QueryEscape(std::string_view s);

// The reply's body as one JSON value. Fails when the content type says the
// body is something else (JSON, text/plain and no type at all pass), when
// the body is empty, or when it is not valid JSON.
Result<json::Value> DecodeJSON(const Reply& reply);
// The string member `key` of the object `v`: "" when absent or null, an
// error when it has another type.
Result<std::string> StringMember(const json::Value& v, std::string_view key);
// Prints the reply as JSON: its body re-indented by two spaces a level,
// keys in the order received, then a newline. A body that is not JSON
// fails with "decode response: %w" and prints nothing.
Error PrintJSON(const Reply& reply, io::Writer& out);

}  // namespace kestrova::config
