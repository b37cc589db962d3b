// Download speed of the upstream client (TLS, then HTTP/2 or HTTP/1.1) from
// nginx on loopback, against curl fetching the same 256 MiB file in the
// same run. Wall time: the HTTP/2 client reads on a task of its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/nginx.h"
#include "base/http/h2.h"
#include "base/http/http1.h"
#include "base/tls/testpeer.h"
#include "base/tls/tls.h"

namespace kestrova {
namespace {

constexpr int64_t kFileSize = int64_t{256} << 20;

struct World {
  std::unique_ptr<tls::testpeer::TestCA> ca;
  std::unique_ptr<tls::testpeer::Nginx> nginx;
  std::string error;
};

World makeWorld() {
  World w;
  Result<bench::TrustedNginx> site = bench::StartTrustedNginx("    sendfile on;\n");
  if (!site.ok()) {
    w.error = site.error().message();
    return w;
  }
  w.ca = std::move(site->ca);
  w.nginx = std::move(site->nginx);
  // Any bytes will do: TLS encrypts whatever it gets.
  int fd = ::open((w.nginx->root + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  std::string block(1 << 20, 'k');
  for (int64_t done = 0; fd >= 0 && done < kFileSize; done += static_cast<int64_t>(block.size())) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  if (fd >= 0) ::close(fd);
  return w;
}

// Destroyed at exit, which stops nginx and removes its files.
World& world() {
  static World w = makeWorld();
  return w;
}

std::string url() { return "https://localhost:" + std::to_string(world().nginx->port) + "/big.bin"; }

Result<std::unique_ptr<tls::Conn>> dial(std::vector<std::string> alpn) {
  return tls::Dial("127.0.0.1:" + std::to_string(world().nginx->port),
                   tls::Config{"localhost", std::move(alpn), ""});
}

http::Request get() {
  http::Request req;
  req.method = "GET";
  req.url = *http::ParseURL(url());
  req.host = req.url.host;
  req.header = {{"Accept", {"*/*"}}};
  req.header_order = {"accept"};
  return req;
}

Result<int64_t> drain(io::Reader& body) {
  std::vector<char> buf(io::kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = body.Read(buf);
    if (!n.ok()) return Is(n.error(), ErrEOF()) ? Result<int64_t>(total) : n.error();
    total += static_cast<int64_t>(*n);
  }
}

void BM_H2Download(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    Result<std::unique_ptr<tls::Conn>> conn = dial({"h2", "http/1.1"});
    if (!conn.ok()) return state.SkipWithError(conn.error().message().c_str());
    Result<std::unique_ptr<http::H2Client>> client = http::H2Client::New(**conn);
    if (!client.ok()) return state.SkipWithError(client.error().message().c_str());
    http::Request req = get();
    Result<http::Response> resp = (*client)->RoundTrip(req);
    if (!resp.ok()) return state.SkipWithError(resp.error().message().c_str());
    Result<int64_t> n = drain(*resp->body);
    if (!n.ok() || *n != kFileSize) return state.SkipWithError("short body");
    (void)(*client)->Close();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_H1Download(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  for (auto _ : state) {
    Result<std::unique_ptr<tls::Conn>> conn = dial({"http/1.1"});
    if (!conn.ok()) return state.SkipWithError(conn.error().message().c_str());
    http::Request req = get();
    if (Error e = http::WriteRequest(**conn, req)) return state.SkipWithError(e.message().c_str());
    io::BufReader br(**conn, 4096);
    Result<http::Response> resp = http::ReadResponse(br);
    if (!resp.ok()) return state.SkipWithError(resp.error().message().c_str());
    Result<int64_t> n = drain(*resp->body);
    if (!n.ok() || *n != kFileSize) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Curl(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  const char* proto = state.range(0) == 2 ? "--http2" : "--http1.1";
  std::string cmd = std::string("curl -sSf -o /dev/null ") + proto + " --cacert " + world().ca->ca_file +
                    " " + url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.SetLabel(state.range(0) == 2 ? "curl http2" : "curl http1.1");
}

BENCHMARK(BM_H2Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Curl)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_H1Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Curl)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
