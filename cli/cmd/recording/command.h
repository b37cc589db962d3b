#pragma once
// The recordings commands: upload, list and delete recordings on the service.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::recordings {

// "recordings upload <path>".
class uploadCmd final : public flags::Command {
 public:
  uploadCmd();
  std::string project;  // -project
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "recordings list".
class listCmd final : public flags::Command {
 public:
  listCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// "recordings delete <recording_id>".
class deleteCmd final : public flags::Command {
 public:
  deleteCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// The "recordings" parent: upload, list, delete, help; run alone it prints
// its usage.
std::unique_ptr<flags::Command> NewCommand();

}  // namespace kestrova::recordings
