// The computers commands' actions. Each one: the session ID, the command's
// own required flag, the token, then one call on the session's computer.
#include <fcntl.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/cmd/computers/command.h"
#include "cli/cmd/config/config.h"
#include "cli/cmd/config/service.h"

namespace kestrova::computers {

namespace {

// The session's path, "/api/browsers/<session_id>"; "session_id required"
// without an argument.
Result<std::string> sessionPath(const std::vector<std::string>& args) {
  Result<std::string> id = config::RequiredArg(args, "session_id");
  if (!id.ok()) return id.error();
  Result<std::string> segment = config::PathSegment("session_id", *id);
  if (!segment.ok()) return segment.error();
  return "/api/browsers/" + *segment;
}

// Fails with `message` when `missing`, after the session ID was checked.
Result<std::string> checked(const std::vector<std::string>& args, bool missing, std::string_view message) {
  Result<std::string> path = sessionPath(args);
  if (path.ok() && missing) return Error::New(std::string(message));
  return path;
}

// Sends `method` to the session's computer `action` with the token of
// `project`: a JSON body when one is given.
Result<config::Reply> act(const Result<std::string>& session, const std::string& project, std::string method,
                          std::string_view action, std::string body) {
  if (!session.ok()) return session.error();
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  bool json = !body.empty();
  return config::SendExpecting(
      {std::move(method), *session + "/computer/" + std::string(action), auth->token, std::move(body), json}, 200);
}

// POSTs `body` to `action` and prints "ok".
Error post(const Result<std::string>& session, const std::string& project, std::string_view action,
           std::string body) {
  Result<config::Reply> reply = act(session, project, "POST", action, std::move(body));
  if (!reply.ok()) return reply.error();
  return flags::Stdout().Write("ok\n");
}

}  // namespace

Error clickMouseCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  return post(sessionPath(args), project, "click_mouse",
              json::Writer()
                  .BeginObject()
                  .Key("button").String(button)
                  .Key("click_type").String(clickType)
                  .Key("num_clicks").Int(numClicks)
                  .Key("x").Int(x)
                  .Key("y").Int(y)
                  .EndObject()
                  .Take());
}

Error moveMouseCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  return post(sessionPath(args), project, "move_mouse",
              json::Writer().BeginObject().Key("x").Int(x).Key("y").Int(y).EndObject().Take());
}

Error screenshotCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  json::Writer body;
  body.BeginObject();
  if (width > 0 && height > 0) {
    body.Key("region").BeginObject();
    body.Key("height").Int(height).Key("width").Int(width).Key("x").Int(x).Key("y").Int(y);
    body.EndObject();
  }
  body.EndObject();
  Result<config::Reply> reply = act(checked(args, to.empty(), "--to required"), project, "POST", "screenshot", body.Take());
  if (!reply.ok()) return reply.error();
  // An empty image would be a failure reported as success.
  if (reply->body.empty()) return Error::New("empty reply body");
  Result<std::unique_ptr<io::File>> f = io::File::Open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) return Wrap(f.error(), "write file");
  Error e = (*f)->Write(reply->body);
  if (Error c = (*f)->Close(); !e) e = c;
  if (e) return Wrap(e, "write file");
  return flags::Stdout().Write("saved to " + to + "\n");
}

Error typeCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  return post(checked(args, text.empty(), "--text required"), project, "type",
              json::Writer().BeginObject().Key("delay").Int(delay).Key("text").String(text).EndObject().Take());
}

Error pressKeyCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  json::Writer body;
  body.BeginObject().Key("duration").Int(duration).Key("keys").BeginArray();
  for (const std::string& k : keys.values) body.String(k);
  body.EndArray().EndObject();
  return post(checked(args, keys.values.empty(), "--key required"), project, "press_key", body.Take());
}

Error scrollCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  return post(sessionPath(args), project, "scroll",
              json::Writer()
                  .BeginObject()
                  .Key("delta_x").Int(deltaX)
                  .Key("delta_y").Int(deltaY)
                  .Key("x").Int(x)
                  .Key("y").Int(y)
                  .EndObject()
                  .Take());
}

Error dragMouseCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  json::Writer body;
  body.BeginObject().Key("button").String(button).Key("delay").Int(delay).Key("path").BeginArray();
  for (const auto& p : points.points) body.BeginArray().Int(p[0]).Int(p[1]).EndArray();
  body.EndArray().EndObject();
  return post(checked(args, points.points.size() < 2, "at least 2 --point required"), project, "drag_mouse",
              body.Take());
}

Error getLocationCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<config::Reply> reply = act(sessionPath(args), project, "GET", "location", "");
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error setLocationCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  return post(checked(args, url.empty(), "--url required"), project, "location",
              json::Writer().BeginObject().Key("url").String(url).EndObject().Take());
}

}  // namespace kestrova::computers
