#pragma once
// Tests of the service commands drive the built program, as a user does,
// against a fake service over TLS. Each test gets the service, a throwaway
// CA in SSL_CERT_FILE (made once per suite), and a configuration and home
// directory of its own. Compiled into each command's test, whose target
// defines KESTROVA_BIN.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tls/testpeer.h"
#include "cli/cmd/config/config.h"
#include "testing/process.h"
#include "testing/service.h"

namespace kestrova::config {

struct Ran {
  int status = -1;  // exit status; 128 + signal for a killed process
  std::string out, err;
};

class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Runs the program with `args`, `input` as its standard input, and the
  // test's environment with `env` on top (nullopt removes a variable).
  Ran run(const std::vector<std::string>& args, const std::string& input = "",
          const std::map<std::string, std::optional<std::string>>& env = {});
  // Stores `token` for `project` under the service's URL, as a login does;
  // the first project stored becomes the default.
  void store(const std::string& project, const std::string& token);
  // The configuration file's text; "" when there is none.
  std::string configText() const;
  std::string configPath() const { return home_->path() + "/config/kestrova/config.json"; }
  // The environment every run gets.
  std::map<std::string, std::optional<std::string>> environment() const;
  // The only request the service got; fails the test when it got another number.
  testworld::SeenRequest onlyRequest() const;

  static inline tls::testpeer::TestCA* ca_ = nullptr;
  std::unique_ptr<testworld::FakeService> service_;
  std::optional<testworld::TempDir> home_;  // HOME; the configuration under config/
};

}  // namespace kestrova::config
