// The browsers commands' actions: one call to the service each, and for
// create from a local file an upload first.
#include <sys/stat.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/cmd/browser/command.h"
#include "cli/cmd/config/config.h"
#include "cli/cmd/config/service.h"

namespace kestrova::browsers {

namespace {

// The ID and token of a command on one session: "session_id required"
// comes before the token is looked up.
struct SessionCall {
  std::string path;  // "/api/browsers/<session_id>"
  std::string token;
};

Result<SessionCall> sessionCall(const std::vector<std::string>& args, const std::string& project) {
  Result<std::string> id = config::RequiredArg(args, "session_id");
  if (!id.ok()) return id.error();
  Result<std::string> segment = config::PathSegment("session_id", *id);
  if (!segment.ok()) return segment.error();
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  return SessionCall{"/api/browsers/" + *segment, auth->token};
}

// Uploads the archive at `path`, prints the service's reply and returns
// the new recording's ID.
Result<std::string> uploadRecording(const std::string& path, const std::string& token) {
  Result<std::string> data = io::ReadFile(path);
  if (!data.ok()) return Wrap(data.error(), "read file");
  Result<config::Reply> reply = config::Send({"POST", "/api/recordings", token, std::move(*data)});
  if (!reply.ok()) return Wrap(reply.error(), "upload recording");
  if (reply->status != 200) return Error::New("upload recording: " + reply->body);
  Result<json::Value> v = config::DecodeJSON(*reply);
  Result<std::string> id = v.ok() ? config::StringMember(*v, "recording_id") : Result<std::string>(v.error());
  if (id.ok() && id->empty()) id = Error::New("no recording_id in reply");
  if (!id.ok()) return Wrap(id.error(), "decode recording response");
  if (Error e = config::PrintJSON(*reply, flags::Stdout())) return e;
  return id;
}

}  // namespace

Error createCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<std::string> arg = config::RequiredArg(args, "recording_id");
  if (!arg.ok()) return arg.error();
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  std::string recording_id = *arg;
  struct stat st;
  if (::stat(arg->c_str(), &st) == 0) {
    Result<std::string> id = uploadRecording(*arg, auth->token);
    if (!id.ok()) return id.error();
    recording_id = *id;
  }
  std::string body = json::Writer()
                         .BeginObject()
                         .Key("headless").Bool(headless)
                         .Key("recording_id").String(recording_id)
                         .Key("stealth").Bool(stealth)
                         .Key("timeout_seconds").Int(timeout)
                         .EndObject()
                         .Take();
  Result<config::Reply> reply =
      config::SendExpecting({"POST", "/api/browsers", auth->token, std::move(body), true}, 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error listCmd::run(const flags::Context&, const std::vector<std::string>&) {
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  config::Call call("GET", "/api/browsers", auth->token);
  call.query = "status=" + config::QueryEscape(status) + "&limit=" + std::to_string(limit);
  Result<config::Reply> reply = config::SendExpecting(std::move(call), 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error getCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<SessionCall> s = sessionCall(args, project);
  if (!s.ok()) return s.error();
  Result<config::Reply> reply = config::SendExpecting({"GET", s->path, s->token}, 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error deleteCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<SessionCall> s = sessionCall(args, project);
  if (!s.ok()) return s.error();
  Result<config::Reply> reply = config::SendExpecting({"DELETE", s->path, s->token}, 204);
  if (!reply.ok()) return reply.error();
  return flags::Stdout().Write("deleted\n");
}

Error updateCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<SessionCall> s = sessionCall(args, project);
  if (!s.ok()) return s.error();
  std::string body = json::Writer().BeginObject().Key("proxy_id").String(proxyID).EndObject().Take();
  Result<config::Reply> reply = config::SendExpecting({"PATCH", s->path, s->token, std::move(body), true}, 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error logsCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<SessionCall> s = sessionCall(args, project);
  if (!s.ok()) return s.error();
  Result<config::Reply> reply = config::SendExpecting({"GET", s->path + "/logs", s->token}, 200);
  if (!reply.ok()) return reply.error();
  Result<json::Value> v = config::DecodeJSON(*reply);
  if (!v.ok()) return Wrap(v.error(), "decode logs");
  Result<std::string> out = config::StringMember(*v, "stdout");
  if (!out.ok()) return Wrap(out.error(), "decode logs");
  Result<std::string> err = config::StringMember(*v, "stderr");
  if (!err.ok()) return Wrap(err.error(), "decode logs");
  if (!out->empty()) {
    if (Error e = flags::Stdout().Write(*out)) return e;
  }
  if (!err->empty()) return flags::Stderr().Write(*err);
  return {};
}

}  // namespace kestrova::browsers
