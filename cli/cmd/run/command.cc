#include "cli/cmd/run/command.h"
#include "cli/cmd/run/signal_watch.h"

#include "cli/logging/log.h"

namespace kestrova::run {

namespace {

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

}  // namespace

Command::Command(std::string_view program)
    : flags::Command("run", "kestrova run [flags] -- [chrome flags]", "run a browser session") {
  flag_set = std::make_unique<flags::FlagSet>(baseName(program), flags::ErrorHandling::kContinue);
  flag_set->StringVar(&flags.input, "i", "", "path to input archive file");
  flag_set->StringVar(&flags.output, "o", "", "path to output archive file");
  usage_func = [](const flags::Command& c) { return flags::StandardUsage(c) + ExtraHelp(); };
  exec = [this](const flags::Context& ctx, const std::vector<std::string>& args) { return entrypoint(ctx, args); };
}

std::unique_ptr<Command> NewCommand(std::string_view program) { return std::make_unique<Command>(program); }

Error Command::entrypoint(const flags::Context& ctx, const std::vector<std::string>& args) {
  CatchExitSignals();
  logging::Init();
  logging::LogStarting();
  Error err;
  if (!flags.input.empty() && !flags.output.empty()) {
    err = Error::New("both -i and -o specified");
  } else if (!flags.output.empty()) {
    err = entrypointRecord(ctx, args);
  } else if (!flags.input.empty()) {
    err = entrypointReplay(ctx, args);
  } else {
    err = Error::New("neither -i nor -o specified");
  }
  logging::Finish();
  return err;
}

std::string ExtraHelp() {
  return "\nEXAMPLE"
         "\n  kestrova run -o ./user_signup_flow.kestrova"
         "\n  kestrova run -i ./amazon_checkout.kestrova"
         "\n  kestrova run -o ./foo.kestrova -- --remote-debugging-port=9222 https://example.com"
         "\n  KESTROVA_SCRIPT=/path/to/entrypoint.js kestrova run -i ./foo.kestrova"
         "\n";
}

bool hasURL(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.starts_with("http://") || a.starts_with("https://") || a.starts_with("about:")) return true;
  }
  return false;
}

}  // namespace kestrova::run
