#include "cli/cmd/cut/command.h"

namespace kestrova::cut {

Command::Command() : flags::Command("cut", "kestrova cut [flags]", "slice a recording into a new workspace") {
  flag_set = std::make_unique<flags::FlagSet>("cut", flags::ErrorHandling::kExit);
  flag_set->StringVar(&input, "i", "", "path to input archive file");
  flag_set->StringVar(&output, "o", "", "path to output archive file");
  flag_set->StringVar(&start, "s", "", "starting page transition (inclusive)");
  flag_set->StringVar(&end, "e", "", "ending page transition (exclusive)");
  usage_func = [](const flags::Command& c) {
    return flags::StandardUsage(c) +
           "\nEXAMPLE\n  kestrova cut -i ./full.kestrova -o ./slice.kestrova -s ev_123 -e ev_456\n";
  };
  exec = [this](const flags::Context& ctx, const std::vector<std::string>& args) { return entrypoint(ctx, args); };
}

std::unique_ptr<Command> NewCommand() { return std::make_unique<Command>(); }

}  // namespace kestrova::cut
