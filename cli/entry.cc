#include "cli/entry.h"

#include "cli/cmd/browser/command.h"
#include "cli/cmd/computers/command.h"
#include "cli/cmd/cut/command.h"
#include "cli/cmd/edit/command.h"
#include "cli/cmd/login/login.h"
#include "cli/cmd/mcp/command.h"
#include "cli/cmd/recording/command.h"
#include "cli/cmd/run/command.h"
#include "cli/version/version.h"

namespace kestrova::cli {

// A kestrel perched in profile, facing left.
const std::array<std::string_view, 11> kBanner = {
    "   ⢀⣠⣤⣤⣤⣀",
    " ⢀⣰⣿⣿⣇⣿⣿⣿⣿⡆",
    " ⠟⠉ ⠛⢿⣿⣿⣿⣿⣿⣦⡀",
    "     ⣼⣿⣿⣿⣿⣿⣿⣷⣄",
    "     ⣿⣿⡿⠛⢿⣿⣿⣿⣿⣧",
    "     ⠘⣿⣷⡄ ⣿⣿⣿⣿⣿",
    "      ⠙⢿⣿⣶⣿⣿⣿⣿⣿",
    "       ⠈⠻⣿⣿⣿⣿⣿⣿",
    "        ⣰⣿⠁⠹⣿⣿⣿",
    "     ⣶⣶⣾⣿⣶  ⠈⢻⣿",
    "             ⠈⢻",
};

namespace {

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

}  // namespace

std::string RootUsage(const flags::Command& root) {
  std::string b = "\n";
  for (std::string_view line : kBanner) {
    b.append(line);
    b += '\n';
  }
  b += '\n';
  b += flags::StandardUsage(root);
  b += run::ExtraHelp();
  b += "\nVERSION\n";
  b += "  BuildVersion\t" + version::BuildVersion + "\n";
  b += "  BuildTime\t" + version::BuildTime + "\n";
  b += "  CommitHash\t" + version::CommitHash + "\n";
  b += "  CommitTime\t" + version::CommitTime;
  return b;
}

std::unique_ptr<flags::Command> NewRootCommand(std::string_view program) {
  auto root = std::make_unique<flags::Command>(baseName(program), "kestrova <subcommand>", "");
  root->flag_set = std::make_unique<flags::FlagSet>("kestrova", flags::ErrorHandling::kContinue, &flags::Stdout());
  root->usage_func = RootUsage;
  const flags::Command* self = root.get();
  root->exec = [self](const flags::Context&, const std::vector<std::string>&) {
    return flags::Stdout().Write(RootUsage(*self) + "\n");
  };
  root->subcommands.push_back(run::NewCommand(program));
  root->subcommands.push_back(cut::NewCommand());
  root->subcommands.push_back(std::make_unique<edit::Command>());
  root->subcommands.push_back(login::NewCommand());
  root->subcommands.push_back(mcp::NewCommand());
  root->subcommands.push_back(browsers::NewCommand());
  root->subcommands.push_back(recordings::NewCommand());
  root->subcommands.push_back(computers::NewCommand());
  return root;
}

std::vector<std::string> RewriteArgs(std::vector<std::string> args) {
  for (std::string& a : args) {
    if (a == "browser") {
      a = "browsers";
    } else if (a == "computer") {
      a = "computers";
    } else if (a == "recording") {
      a = "recordings";
    }
  }
  return args;
}

int Main(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] ? argv[0] : "kestrova";
  std::unique_ptr<flags::Command> root = NewRootCommand(program);
  flags::Context ctx;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args = RewriteArgs(std::move(args));

  if (Error err = root->Parse(args)) {
    // The flag layer has printed the usage (and the message) already.
    if (Is(err, flags::ErrHelp())) return 0;
    if (Is(err, flags::ErrUndefinedFlag())) return 2;
    (void)flags::Stderr().Write("kestrova: error: " + err.message() + "\n");
    return 1;
  }
  if (Error err = root->Run(ctx)) {
    (void)flags::Stderr().Write("kestrova: error: " + err.message() + "\n");
    return 1;
  }
  ctx.Cancel();
  return 0;
}

}  // namespace kestrova::cli
