#pragma once
// The run command: one browser session, recorded (-o) or replayed (-i).
// This file is the command node; the two modes live in files of their own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::run {

class Command final : public flags::Command {
 public:
  // `program` is the program's own path (first process argument); the flag
  // set is named after its last element.
  explicit Command(std::string_view program);

  struct Flags {
    std::string output;  // -o
    std::string input;   // -i
  };
  Flags flags;

  // Starts and finishes logging around the selected mode.
  Error entrypoint(const flags::Context& ctx, const std::vector<std::string>& args);

 private:
  // Record mode (-o): `args` go to Content Shell unchanged.
  Error entrypointRecord(const flags::Context& ctx, const std::vector<std::string>& args);
  // Replay mode (-i).
  Error entrypointReplay(const flags::Context& ctx, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewCommand(std::string_view program);

// The EXAMPLE block that follows the standard usage text of run (and of the
// root command).
std::string ExtraHelp();

// Whether any argument is a start address: begins with "http://",
// "https://" or "about:" (letter case counts).
bool hasURL(const std::vector<std::string>& args);

}  // namespace kestrova::run
