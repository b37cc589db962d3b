#pragma once
// Test-only peers for the TLS and HTTP clients: a throwaway CA made with the
// openssl command, `openssl s_server`, and nginx on an ephemeral port with
// a configuration written into a temporary directory.

#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "base/net/conn.h"
#include "testing/process.h"

namespace kestrova::tls::testpeer {

// A CA and a leaf for localhost, 127.0.0.1 and ::1, signed by it, plus a
// second CA that signed nothing we serve.
struct TestCA {
  testworld::TempDir dir;
  std::string ca_file, cert_file, key_file, other_ca_file;
};
Result<std::unique_ptr<TestCA>> MakeTestCA();

// A leaf signed by `ca` for the DNS name `host` alone, its files written
// beside the CA's: a valid certificate for another host than the one dialled.
struct Leaf {
  std::string cert_file, key_file;
};
Result<Leaf> MakeLeaf(const TestCA& ca, const std::string& host);

// `openssl s_server` with the given extra arguments on 127.0.0.1, port
// picked by the kernel. Killed by the destructor.
struct SServer {
  testworld::Child child;
  int port = 0;
  io::Fd stdin_w;  // s_server quits when its standard input ends
};
Result<std::unique_ptr<SServer>> StartSServer(const TestCA& ca, const std::vector<std::string>& args);

// nginx (foreground, one process) with `server_body` inside a server block
// that listens on 127.0.0.1:<port> with TLS and HTTP/2 (and, when
// `plain_port` is asked for, a plain HTTP listener too). The body may use
// "{root}" for a directory it can serve files from.
struct Nginx {
  testworld::TempDir dir;
  testworld::Child child;
  int port = 0;
  int plain_port = 0;
  std::string root;
};
Result<std::unique_ptr<Nginx>> StartNginx(const TestCA& ca, const std::string& server_body,
                                          bool plain = false);

// Dials until the port accepts or `seconds` pass.
Result<std::unique_ptr<net::Conn>> DialWhenReady(int port, int seconds = 20);

}  // namespace kestrova::tls::testpeer
