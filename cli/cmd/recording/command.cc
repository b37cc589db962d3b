#include "cli/cmd/recording/command.h"

namespace kestrova::recordings {

namespace {

// Every leaf: a flag set named after it (continue policy) with -project,
// and its run method as the exec action. Flags may follow the ID, as the
// usage texts show them; arguments after the first are ignored anyway.
template <class Cmd>
void setUp(Cmd* c) {
  c->flag_set = std::make_unique<flags::FlagSet>(c->name, flags::ErrorHandling::kContinue);
  c->flag_set->SetInterspersed(true);
  c->flag_set->StringVar(&c->project, "project", "", "project ID");
  c->exec = [c](const flags::Context& ctx, const std::vector<std::string>& args) { return c->run(ctx, args); };
}

}  // namespace

uploadCmd::uploadCmd() : flags::Command("upload", "kestrova recordings upload <path>", "upload a recording") {
  setUp(this);
}

listCmd::listCmd() : flags::Command("list", "kestrova recordings list", "list recordings") { setUp(this); }

deleteCmd::deleteCmd()
    : flags::Command("delete", "kestrova recordings delete <recording_id>", "delete a recording") {
  setUp(this);
}

std::unique_ptr<flags::Command> NewCommand() {
  auto c = std::make_unique<flags::Command>("recordings", "kestrova recordings <subcommand>", "manage recordings");
  c->exec = flags::PrintUsageExec(c.get());
  c->subcommands.push_back(std::make_unique<uploadCmd>());
  c->subcommands.push_back(std::make_unique<listCmd>());
  c->subcommands.push_back(std::make_unique<deleteCmd>());
  c->subcommands.push_back(flags::NewHelpCommand(c.get(), "kestrova recordings help"));
  return c;
}

}  // namespace kestrova::recordings
