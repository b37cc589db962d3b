// The install action: registers the service's MCP endpoint with Claude
// Code by running its own command-line program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cli/cmd/config/config.h"
#include "cli/cmd/mcp/command.h"

extern char** environ;

namespace kestrova::mcp {

namespace {

// How a child ended, as an error: "exit status 3", "signal: killed".
Error exitError(int status) {
  if (WIFEXITED(status)) return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  std::string name = ::strsignal(WTERMSIG(status));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::New("signal: " + name);
}

// Runs `argv` (its program looked up in PATH) with standard input empty
// and this process's standard output and error, and waits for it.
Error runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return Error::New("exec: " + Quote(argv[0]) + ": executable file not found in $PATH");
  if (rc != 0) return Wrap(ErrnoError(rc), "fork/exec " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Wrap(ErrnoError(errno), "wait");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return exitError(status);
}

}  // namespace

Error installCmd::run(const flags::Context&, const std::vector<std::string>&) {
  if (target.empty()) return Error::New("--target required");
  if (target != "claude-code") return Error::New("unknown target: " + target);
  Result<config::ProjectToken> auth = config::GetToken("");
  if (!auth.ok()) return auth.error();
  // Claude Code takes the header on its command line; the token is there
  // only while `claude` runs, and never in our own output.
  Error err = runProgram({"claude", "mcp", "add", "kestrova", config::BaseURL() + "/mcp", "-t", "http", "-H",
                          "Authorization: Bearer " + auth->token});
  if (err) return Wrap(err, "claude mcp add");
  return flags::Stdout().Write("installed kestrova MCP server for claude-code\n");
}

}  // namespace kestrova::mcp
