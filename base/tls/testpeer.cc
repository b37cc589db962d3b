#include "base/tls/testpeer.h"

#include "testing/world.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace kestrova::tls::testpeer {
namespace {

Error run(const std::vector<std::string>& argv, const std::string& cwd) {
  testworld::SpawnOptions opts;
  opts.argv = {"sh", "-c", "cd '" + cwd + "' && exec \"$@\" 2>/dev/null", "sh"};
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  Result<testworld::RunResult> r = testworld::Run(opts);
  if (!r.ok()) return r.error();
  if (testworld::ExitCode(r->status) != 0) return Error::New("command failed: " + argv[0] + " " + argv[1]);
  return {};
}

Error writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  return f ? Error() : Error::New("write " + path);
}

Error makeCA(const std::string& dir, const std::string& name, const std::string& cn) {
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
              "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             dir);
}

}  // namespace

Result<std::unique_ptr<TestCA>> MakeTestCA() {
  Result<testworld::TempDir> dir = testworld::TempDir::Make("kestrova-tls-");
  if (!dir.ok()) return dir.error();
  auto ca = std::make_unique<TestCA>(TestCA{std::move(*dir), "", "", "", ""});
  const std::string d = ca->dir.path();
  if (Error e = makeCA(d, "ca", "upstream test CA")) return e;
  if (Error e = makeCA(d, "other", "unrelated test CA")) return e;
  if (Error e = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost"},
                    d)) {
    return e;
  }
  if (Error e = writeFile(d + "/leaf.ext",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                          "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
    return e;
  }
  if (Error e = run({"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"},
                    d)) {
    return e;
  }
  ca->ca_file = d + "/ca.pem";
  ca->other_ca_file = d + "/other.pem";
  ca->cert_file = d + "/leaf.pem";
  ca->key_file = d + "/leaf.key";
  return ca;
}

Result<Leaf> MakeLeaf(const TestCA& ca, const std::string& host) {
  const std::string d = ca.dir.path();
  const std::string name = "leaf-" + host;
  if (Error e = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + host},
                    d)) {
    return e;
  }
  if (Error e = writeFile(d + "/" + name + ".ext", "subjectAltName=DNS:" + host +
                                                       "\nbasicConstraints=critical,CA:FALSE\n"
                                                       "extendedKeyUsage=serverAuth\n")) {
    return e;
  }
  if (Error e = run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"},
                    d)) {
    return e;
  }
  return Leaf{d + "/" + name + ".pem", d + "/" + name + ".key"};
}

namespace {

// Runs `argv` with pipes for its standard input and output and waits for
// the output line that holds `marker` followed by the port.
Result<std::unique_ptr<ServerProcess>> startServer(const std::vector<std::string>& argv,
                                                   const std::string& marker) {
  int out[2], in[2];
  if (::pipe(out) != 0) return ErrnoError(errno);
  io::Fd r(out[0]), w(out[1]);
  if (::pipe(in) != 0) return ErrnoError(errno);
  io::Fd in_r(in[0]), in_w(in[1]);
  testworld::SpawnOptions opts;
  opts.argv = argv;
  opts.stdin_fd = in_r.get();
  opts.stdout_fd = w.get();
  Result<testworld::Child> child = testworld::Child::Spawn(opts);
  if (!child.ok()) return child.error();
  (void)w.Close();
  (void)in_r.Close();
  Result<std::string> port = WaitForLine(r.get(), marker);
  if (!port.ok()) return Wrap(port.error(), argv[0] + " did not start");
  return std::make_unique<ServerProcess>(ServerProcess{std::move(*child), std::stoi(*port), std::move(in_w)});
}

}  // namespace

Result<std::unique_ptr<TestCA>> MakeTrustedTestCA() {
  Result<std::unique_ptr<TestCA>> ca = MakeTestCA();
  if (ca.ok()) ::setenv("SSL_CERT_FILE", (*ca)->ca_file.c_str(), 1);
  return ca;
}

Result<std::unique_ptr<ServerProcess>> StartSServer(const TestCA& ca, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", ca.cert_file,
                                   "-key", ca.key_file, "-cert_chain", ca.ca_file};
  argv.insert(argv.end(), args.begin(), args.end());
  return startServer(argv, "ACCEPT 127.0.0.1:");
}

Result<std::string> WaitForLine(int fd, const std::string& marker) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t at = out.find(marker);
    size_t nl = at == std::string::npos ? at : out.find('\n', at);
    if (nl != std::string::npos) return out.substr(at + marker.size(), nl - at - marker.size());
  }
  return Error::New("no line with " + Quote(marker) + " in: " + out);
}

Result<std::unique_ptr<ServerProcess>> StartNodeServer(const std::string& cert_file,
                                                       const std::string& key_file, const std::string& groups,
                                                       const std::string& max_version) {
  return startServer({KESTROVA_NODE, KESTROVA_TLS_TESTDATA "/tls_peer.js", cert_file, key_file, groups,
                      max_version},
                     "LISTENING ");
}

Result<std::unique_ptr<net::Conn>> DialWhenReady(int port, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    Result<std::unique_ptr<net::Conn>> c = net::DialTCP("127.0.0.1:" + std::to_string(port));
    if (c.ok() || std::chrono::steady_clock::now() > deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<Nginx>> StartNginx(const TestCA& ca, const std::string& server_body, bool plain) {
  Result<testworld::TempDir> dir = testworld::TempDir::Make("kestrova-nginx-");
  if (!dir.ok()) return dir.error();
  const std::string d = dir->path();
  for (const char* sub : {"/logs", "/tmp", "/root"}) {
    if (::mkdir((d + sub).c_str(), 0700) != 0) return ErrnoError(errno);
  }
  std::string body = server_body;
  for (size_t at; (at = body.find("{root}")) != std::string::npos;) body.replace(at, 6, d + "/root");
  // A port that was free a moment ago may be taken by the time nginx binds
  // it: try a few.
  for (int attempt = 0; attempt < 5; attempt++) {
    Result<int> port = testworld::FreePort();
    Result<int> plain_port = plain ? testworld::FreePort() : Result<int>(0);
    if (!port.ok()) return port.error();
    if (!plain_port.ok()) return plain_port.error();
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
        "error_log " + d + "/logs/error.log warn;\nevents { worker_connections 64; }\n"
        "http {\n  access_log off;\n  client_body_temp_path " + d + "/tmp/body;\n"
        "  proxy_temp_path " + d + "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
        "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n  scgi_temp_path " + d + "/tmp/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(*port) + " ssl http2;\n" +
        (plain ? "    listen 127.0.0.1:" + std::to_string(*plain_port) + ";\n" : std::string()) +
        "    server_name localhost;\n    ssl_certificate " + ca.cert_file + ";\n"
        "    ssl_certificate_key " + ca.key_file + ";\n    root " + d + "/root;\n" + body +
        "\n  }\n}\n";
    if (Error e = writeFile(d + "/nginx.conf", conf)) return e;
    testworld::SpawnOptions opts;
    opts.argv = {"nginx", "-e", d + "/logs/stderr.log", "-p", d, "-c", d + "/nginx.conf"};
    Result<testworld::Child> child = testworld::Child::Spawn(opts);
    if (!child.ok()) return child.error();
    auto n = std::make_unique<Nginx>(Nginx{std::move(*dir), std::move(*child), *port, *plain_port, ""});
    n->root = d + "/root";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<std::optional<int>> st = n->child.WaitFor(std::chrono::milliseconds(20));
      if (st.ok() && st->has_value()) {
        exited = true;
        break;
      }
      Result<std::unique_ptr<net::Conn>> c = net::DialTCP("127.0.0.1:" + std::to_string(*port));
      if (c.ok()) return n;
    }
    if (!exited) return Error::New("nginx did not start");
    dir = std::move(n->dir);  // bind failed: try another port in the same directory
  }
  return Error::New("nginx did not start");
}

}  // namespace kestrova::tls::testpeer
