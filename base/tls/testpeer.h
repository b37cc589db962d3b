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

// The first line of `fd` that holds `marker`, with everything from the
// start of the line to the end of the marker removed; waits at most
// 20 seconds.
Result<std::string> WaitForLine(int fd, const std::string& marker);

// A CA and a leaf for localhost, 127.0.0.1 and ::1, signed by it, plus a
// second CA that signed nothing we serve.
struct TestCA {
  testworld::TempDir dir;
  std::string ca_file, cert_file, key_file, other_ca_file;
};
Result<std::unique_ptr<TestCA>> MakeTestCA();
// The same, with its CA made this process's trusted roots (SSL_CERT_FILE),
// as benchmarks and tests of whole requests need.
Result<std::unique_ptr<TestCA>> MakeTrustedTestCA();

// A leaf signed by `ca` for the DNS name `host` alone, its files written
// beside the CA's: a valid certificate for another host than the one dialled.
struct Leaf {
  std::string cert_file, key_file;
};
Result<Leaf> MakeLeaf(const TestCA& ca, const std::string& host);

// A server process on 127.0.0.1 that has told its port; killed by the
// destructor.
struct ServerProcess {
  testworld::Child child;
  int port = 0;
  io::Fd stdin_w;  // the server quits when its standard input ends
};

// `openssl s_server` with the given extra arguments, port picked by the
// kernel.
Result<std::unique_ptr<ServerProcess>> StartSServer(const TestCA& ca, const std::vector<std::string>& args);

// Node's TLS server (testdata/tls_peer.js) with the certificate and key
// files given, offering only `groups` (OpenSSL names, colon-separated) and
// protocol versions up to `max_version` ("TLSv1.3" or "TLSv1.2"). Serves h2
// and HTTP/1.1.
Result<std::unique_ptr<ServerProcess>> StartNodeServer(const std::string& cert_file,
                                                       const std::string& key_file, const std::string& groups,
                                                       const std::string& max_version = "TLSv1.3");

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
