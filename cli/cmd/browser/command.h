#pragma once
// The browsers commands: manage remote browser sessions on the service.
// (Namespace `browsers`: `browser` is the Content Shell launcher.)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::browsers {

// "browsers create <recording_id> [flags]": the argument is a recording ID,
// or a local archive file that is uploaded first.
class createCmd final : public flags::Command {
 public:
  createCmd();
  std::string project;   // -project
  bool headless = false; // -headless
  bool stealth = false;  // -stealth
  int64_t timeout = 60;  // -timeout, seconds
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "browsers list [flags]".
class listCmd final : public flags::Command {
 public:
  listCmd();
  std::string project;
  std::string status;  // -status: active, deleted or all
  int64_t limit = 20;  // -limit
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "browsers get <session_id>".
class getCmd final : public flags::Command {
 public:
  getCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "browsers delete <session_id>".
class deleteCmd final : public flags::Command {
 public:
  deleteCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "browsers update <session_id> [flags]".
class updateCmd final : public flags::Command {
 public:
  updateCmd();
  std::string project;
  std::string proxyID;  // -proxy-id
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "browsers logs <session_id>".
class logsCmd final : public flags::Command {
 public:
  logsCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// The "browsers" parent: create, list, get, delete, update, logs, help;
// run alone it prints its usage.
std::unique_ptr<flags::Command> NewCommand();

}  // namespace kestrova::browsers
