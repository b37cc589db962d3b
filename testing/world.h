#pragma once
// The loopback test world: a throwaway CA, nginx serving a small demo site
// over HTTPS (HTTP/2 and HTTP/1.1) and plain HTTP, and the fault server
// (testing/fault_server.py) over HTTP and HTTPS, all on ephemeral ports of
// 127.0.0.1. The servers run under testing/world.py, which this class starts
// with a pipe as its standard input: when the pipe closes (Stop, the
// destructor, or this process dying) the whole world stops and its
// directory is removed.
//
// The demo site (paths relative to HttpsURL/HttpURL):
//   /                 index.html (sets cookies "session" and "theme"; links
//                     /style.css, /app.js, /logo.png, images/icon.svg, the
//                     same icon from https://127.0.0.1:<https_port>, /big.js
//                     (gzip_static: Content-Encoding gzip), an iframe
//                     /frame.html (which links /frame.css and the icon) and
//                     a form posting to /submit)
//   /submit           proxied to the fault server's /echo
// Fault server paths: see testing/fault_server.py.
//
// Not thread-safe; construct and stop from one thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "testing/process.h"

namespace kestrova::testworld {

class World {
 public:
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  // Makes the certificates, starts every server and returns once each of
  // them accepts connections (at most 30 seconds).
  Error Start();
  // Stops the servers and removes the world's directory.
  void Stop();

  // PEM file of the throwaway CA: point SSL_CERT_FILE at it.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& dir() const { return dir_; }
  const std::string& site_dir() const { return site_dir_; }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int fault_port() const { return fault_port_; }
  int fault_tls_port() const { return fault_tls_port_; }

  // URLs for a path that begins with "/".
  std::string HttpsURL(std::string_view path = "/") const;     // https://localhost:P
  std::string HttpURL(std::string_view path = "/") const;      // http://127.0.0.1:P
  std::string FaultURL(std::string_view path = "/") const;     // http://127.0.0.1:P
  std::string FaultTLSURL(std::string_view path = "/") const;  // https://localhost:P

 private:
  std::optional<Child> child_;
  io::Fd stdin_;  // write end of world.py's standard input
  std::string dir_, ca_file_, cert_file_, key_file_, site_dir_;
  int https_port_ = 0, http_port_ = 0, fault_port_ = 0, fault_tls_port_ = 0;
};

// The directory of the testing scripts (world.py, fault_server.py).
std::string ScriptDir();
// The python3 interpreter to run them with.
std::string Python();
// A port of 127.0.0.1 that was free a moment ago (bound with port 0, then
// closed). Whoever binds it next may race another process: retry on
// EADDRINUSE.
Result<int> FreePort();

}  // namespace kestrova::testworld
