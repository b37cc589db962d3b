// The client's cost of the X25519MLKEM768 key share: full TLS 1.3
// handshakes against one loopback server (Node, OpenSSL 3.5) that accepts
// both groups, with Chrome's groups (the hybrid share is used) and with
// X25519 alone, interleaved in one run. CPU time is the client's own: the
// handshake runs on the benchmark's thread; the server is another process.
// Also ML-KEM-768 itself: key generation and decapsulation are what the
// client adds per handshake.
//
//   build/bench/handshake_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <openssl/curve25519.h>
#include <openssl/mlkem.h>

#include "base/tls/testpeer.h"
#include "base/tls/tls.h"

namespace kestrova {
namespace {

// The CA is trusted and the server runs until exit.
struct World {
  std::unique_ptr<tls::testpeer::TestCA> ca;
  std::unique_ptr<tls::testpeer::ServerProcess> node;
  std::string error;
};

World& world() {
  static World w = [] {
    World w;
    Result<std::unique_ptr<tls::testpeer::TestCA>> ca = tls::testpeer::MakeTrustedTestCA();
    if (!ca.ok()) return World{nullptr, nullptr, ca.error().message()};
    w.ca = std::move(*ca);
    auto node = tls::testpeer::StartNodeServer(w.ca->cert_file, w.ca->key_file, "X25519MLKEM768:X25519");
    if (!node.ok()) return World{nullptr, nullptr, node.error().message()};
    w.node = std::move(*node);
    return w;
  }();
  return w;
}

// Arg 1: Chrome's groups (X25519MLKEM768 first); arg 0: X25519 alone.
void BM_FullHandshake(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  tls::Config config;
  config.server_name = "localhost";
  config.next_protos = {"http/1.1"};
  config.groups_for_test = state.range(0) ? "" : "X25519";
  config.full_handshake_for_test = true;
  const std::string address = "127.0.0.1:" + std::to_string(world().node->port);
  for (auto _ : state) {
    Result<std::unique_ptr<tls::Conn>> conn = tls::Dial(address, config);
    if (!conn.ok()) return state.SkipWithError(conn.error().message().c_str());
    (void)(*conn)->Close();
  }
  state.SetLabel(state.range(0) ? "X25519MLKEM768" : "X25519");
}
BENCHMARK(BM_FullHandshake)->Arg(1)->Arg(0);

void BM_MLKEM768KeyGen(benchmark::State& state) {
  uint8_t public_key[MLKEM768_PUBLIC_KEY_BYTES];
  auto key = std::make_unique<MLKEM768_private_key>();
  for (auto _ : state) {
    MLKEM768_generate_key(public_key, nullptr, key.get());
    benchmark::DoNotOptimize(public_key);
  }
}
BENCHMARK(BM_MLKEM768KeyGen);

void BM_MLKEM768Encap(benchmark::State& state) {
  uint8_t public_key[MLKEM768_PUBLIC_KEY_BYTES], ct[MLKEM768_CIPHERTEXT_BYTES], secret[32];
  auto key = std::make_unique<MLKEM768_private_key>();
  MLKEM768_generate_key(public_key, nullptr, key.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(MLKEM768_encap(ct, secret, public_key, sizeof public_key));
  }
}
BENCHMARK(BM_MLKEM768Encap);

void BM_MLKEM768Decap(benchmark::State& state) {
  uint8_t public_key[MLKEM768_PUBLIC_KEY_BYTES], ct[MLKEM768_CIPHERTEXT_BYTES], secret[32];
  auto key = std::make_unique<MLKEM768_private_key>();
  MLKEM768_generate_key(public_key, nullptr, key.get());
  MLKEM768_encap(ct, secret, public_key, sizeof public_key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MLKEM768_decap(secret, ct, sizeof ct, key.get()));
  }
}
BENCHMARK(BM_MLKEM768Decap);

// For scale: what the X25519 half costs the client.
void BM_X25519KeypairAndAgree(benchmark::State& state) {
  uint8_t pub[32], priv[32], peer_pub[32], peer_priv[32], secret[32];
  X25519_keypair(peer_pub, peer_priv);
  for (auto _ : state) {
    X25519_keypair(pub, priv);
    benchmark::DoNotOptimize(X25519(secret, priv, peer_pub));
  }
}
BENCHMARK(BM_X25519KeypairAndAgree);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
