#pragma once
// A kestrova session started as a user starts it, for benchmarks that run
// the tool as its own process: a stand-in for Content Shell that only waits
// is the browser, and this program plays the browser over the control
// socket (/tmp/control.sock: run such benchmarks under a private /tmp).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "testing/process.h"

namespace kestrova::bench {

// Spawns `binary` with `args`, its output discarded and `shell` as the
// browser, once a stale control socket and the stand-in's pid file
// `shell_pid` are gone.
inline Result<testworld::Child> SpawnSession(const std::string& binary, const std::vector<std::string>& args,
                                             const std::string& shell, const std::string& shell_pid) {
  std::filesystem::remove("/tmp/control.sock");
  std::filesystem::remove(shell_pid);
  testworld::SpawnOptions o;
  o.argv = {binary};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["KESTROVA_CONTENT_SHELL_PATH"] = shell;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_fd = null;
  o.stderr_fd = null;
  Result<testworld::Child> c = testworld::Child::Spawn(o);
  ::close(null);
  return c;
}

}  // namespace kestrova::bench
