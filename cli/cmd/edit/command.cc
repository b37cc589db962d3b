#include "cli/cmd/edit/command.h"

namespace kestrova::edit {

Command::Command()
    : flags::Command("edit", "kestrova edit <archive.kestrova> [path]", "edit a file inside a .kestrova archive") {
  flag_set = std::make_unique<flags::FlagSet>("edit", flags::ErrorHandling::kExit);
  exec = [this](const flags::Context& ctx, const std::vector<std::string>& args) { return entrypoint(ctx, args); };
}

}  // namespace kestrova::edit
