#pragma once
// The computers commands: drive a remote browser session's mouse, keyboard,
// screen and location. Each leaf takes the session ID as its argument.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"
#include "cli/cmd/computers/values.h"

namespace kestrova::computers {

class clickMouseCmd final : public flags::Command {
 public:
  clickMouseCmd();
  std::string project;
  int64_t x = 0, y = 0;
  std::string button;     // -button
  std::string clickType;  // -click-type
  int64_t numClicks = 1;  // -num-clicks
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class moveMouseCmd final : public flags::Command {
 public:
  moveMouseCmd();
  std::string project;
  int64_t x = 0, y = 0;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class screenshotCmd final : public flags::Command {
 public:
  screenshotCmd();
  std::string project;
  std::string to;  // -to: output file
  int64_t x = 0, y = 0, width = 0, height = 0;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class typeCmd final : public flags::Command {
 public:
  typeCmd();
  std::string project;
  std::string text;   // -text
  int64_t delay = 0;  // -delay, ms between keystrokes
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class pressKeyCmd final : public flags::Command {
 public:
  pressKeyCmd();
  std::string project;
  stringSlice keys;      // -key, repeatable
  int64_t duration = 0;  // -duration, ms
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class scrollCmd final : public flags::Command {
 public:
  scrollCmd();
  std::string project;
  int64_t x = 0, y = 0, deltaX = 0, deltaY = 0;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class dragMouseCmd final : public flags::Command {
 public:
  dragMouseCmd();
  std::string project;
  pointSlice points;  // -point, repeatable
  std::string button;
  int64_t delay = 0;  // -delay, ms before the drag
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class getLocationCmd final : public flags::Command {
 public:
  getLocationCmd();
  std::string project;
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

class setLocationCmd final : public flags::Command {
 public:
  setLocationCmd();
  std::string project;
  std::string url;  // -url
  Error run(const flags::Context& ctx, const std::vector<std::string>& args);
};

// The "computers" parent with the nine leaves and "help"; run alone it
// prints its usage.
std::unique_ptr<flags::Command> NewCommand();

}  // namespace kestrova::computers
