// The login action: reads a token, asks the service whose it is, and
// stores it as that project's token and the default project.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/cmd/config/config.h"
#include "cli/cmd/config/service.h"
#include "cli/cmd/login/login.h"

namespace kestrova::login {

namespace {

// Longer than any API token; a line this long is not one.
constexpr size_t kMaxTokenBytes = 64 << 10;

// The terminal's settings from before echo was turned off, for a signal
// handler to put back; set only while a NoEcho is alive.
termios g_saved_termios;
volatile sig_atomic_t g_no_echo_fd = -1;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreEchoAndDie(int sig) {
  if (g_no_echo_fd >= 0) ::tcsetattr(g_no_echo_fd, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Turns echo off on a terminal while alive (lines stay editable, and ^C
// still interrupts). A signal that ends the process meanwhile puts echo
// back first: a shell left without echo is hard to use.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &g_saved_termios) != 0) return;
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    g_no_echo_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &sa, &old_[i]);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!active_) restore();
  }
  ~NoEcho() {
    if (active_) restore();
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return active_; }

 private:
  void restore() {
    ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
    g_no_echo_fd = -1;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &old_[i], nullptr);
  }
  int fd_;
  bool active_ = false;
  struct sigaction old_[std::size(kRestoreSignals)];
};

// Everything up to and including the first newline, or to the end of the
// input. Read a byte at a time, so that nothing after the line is taken.
Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap(ErrnoError(errno), "read token");
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
    if (line.size() > kMaxTokenBytes) return Error::New("token too long");
  }
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Asks for the token on standard output and reads it from standard input,
// without echo on a terminal.
Result<std::string> askToken() {
  NoEcho no_echo(STDIN_FILENO);  // before the prompt, so nothing typed after it shows
  if (Error e = flags::Stdout().Write("Token: ")) return e;
  Result<std::string> line = readLine(STDIN_FILENO);
  if (no_echo.active()) (void)flags::Stdout().Write("\n");  // the user's Enter was not echoed
  if (!line.ok()) return line.error();
  return trimSpace(*line);
}

struct Whoami {
  std::string project_id, name;
};

Result<Whoami> decodeWhoami(const config::Reply& reply) {
  Result<json::Value> v = config::DecodeJSON(reply);
  if (!v.ok()) return v.error();
  Result<std::string> project = config::StringMember(*v, "project_id");
  if (!project.ok()) return project.error();
  // Storing a token under no project would make a login that no command can use.
  if (project->empty()) return Error::New("no project_id in reply");
  Result<std::string> name = config::StringMember(*v, "name");
  if (!name.ok()) return name.error();
  return Whoami{std::move(*project), std::move(*name)};
}

}  // namespace

Error Run(const flags::Context&, const std::vector<std::string>&) {
  Result<std::string> token = askToken();
  if (!token.ok()) return token.error();
  if (token->empty()) return Error::New("token required");
  Result<config::Reply> reply = config::Send({"GET", "/api/whoami", *token});
  if (!reply.ok()) return Wrap(reply.error(), "api request");
  if (reply->status != 200) return Error::New("invalid token");
  Result<Whoami> who = decodeWhoami(*reply);
  if (!who.ok()) return Wrap(who.error(), "decode response");
  Result<config::HostConfig> host = config::LoadHost();
  if (!host.ok()) return Wrap(host.error(), "load config");
  host->Projects[who->project_id] = *token;
  host->DefaultProject = who->project_id;
  if (Error e = config::SaveHost(*host)) return Wrap(e, "save config");
  return flags::Stdout().Write("logged in to " + who->name + " (" + who->project_id + ")\n");
}

}  // namespace kestrova::login
