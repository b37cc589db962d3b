// The recordings commands' actions: one call to the service each.
#include "base/io/fd.h"
#include "cli/cmd/config/config.h"
#include "cli/cmd/config/service.h"
#include "cli/cmd/recording/command.h"

namespace kestrova::recordings {

Error uploadCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<std::string> path = config::RequiredArg(args, "path");
  if (!path.ok()) return path.error();
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  Result<std::string> data = io::ReadFile(*path);
  if (!data.ok()) return Wrap(data.error(), "read file");
  Result<config::Reply> reply = config::SendExpecting({"POST", "/api/recordings", auth->token, std::move(*data)}, 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error listCmd::run(const flags::Context&, const std::vector<std::string>&) {
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  Result<config::Reply> reply = config::SendExpecting({"GET", "/api/recordings", auth->token}, 200);
  if (!reply.ok()) return reply.error();
  return config::PrintJSON(*reply, flags::Stdout());
}

Error deleteCmd::run(const flags::Context&, const std::vector<std::string>& args) {
  Result<std::string> id = config::RequiredArg(args, "recording_id");
  if (!id.ok()) return id.error();
  Result<std::string> segment = config::PathSegment("recording_id", *id);
  if (!segment.ok()) return segment.error();
  Result<config::ProjectToken> auth = config::GetToken(project);
  if (!auth.ok()) return auth.error();
  Result<config::Reply> reply =
      config::SendExpecting({"DELETE", "/api/recordings/" + *segment, auth->token}, 204);
  if (!reply.ok()) return reply.error();
  return flags::Stdout().Write("deleted\n");
}

}  // namespace kestrova::recordings
