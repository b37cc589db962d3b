#pragma once
// The mcp commands: register the service's MCP endpoint with a client.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::mcp {

// "mcp install --target <target>".
class installCmd final : public flags::Command {
 public:
  installCmd();
  std::string target;  // -target
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// The "mcp" parent: install, help; run alone it prints its usage.
std::unique_ptr<flags::Command> NewCommand();

}  // namespace kestrova::mcp
