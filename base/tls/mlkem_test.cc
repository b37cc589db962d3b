// ML-KEM-768 and SHA-3 as built into our BoringSSL: known answers, and
// agreement with Node's (OpenSSL's) ML-KEM both ways.
#include <openssl/mlkem.h>
#include <openssl/rand.h>
#include <openssl/sha3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace kestrova::tls {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

enum Hash { kSha3_256, kSha3_512, kShake128, kShake256 };

void initFor(Hash h, KECCAK_CTX* ctx) {
  switch (h) {
    case kSha3_256: return SHA3_256_Init(ctx);
    case kSha3_512: return SHA3_512_Init(ctx);
    case kShake128: return SHAKE128_Init(ctx);
    case kShake256: return SHAKE256_Init(ctx);
  }
}

// Absorbs and squeezes `step` bytes at a time.
Bytes hashInSteps(Hash h, const Bytes& in, size_t out_len, size_t step) {
  KECCAK_CTX ctx;
  initFor(h, &ctx);
  for (size_t i = 0; i < in.size(); i += step) {
    KECCAK_Absorb(&ctx, in.data() + i, std::min(step, in.size() - i));
  }
  Bytes out(out_len);
  for (size_t i = 0; i < out_len; i += step) {
    KECCAK_Squeeze(&ctx, out.data() + i, std::min(step, out_len - i));
  }
  return out;
}

// Expected values from Python's hashlib (OpenSSL), on the input
// i % 251 for i below the length; the last 32 bytes of the output.
TEST(Sha3, KnownAnswers) {
  struct { Hash hash; size_t in_len, out_len; const char* tail; } cases[] = {
      {kSha3_256, 0, 32, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {kSha3_256, 71, 32, "881ad9ffbd7f090efa51cbdfe93da23a0401f4446f7adf150d1c226851cbfff2"},
      {kSha3_256, 72, 32, "fe58866b2893c6c40ee832ce40fb6eb4c70ff7c4794380d95c2ebeec62decd31"},
      {kSha3_256, 135, 32, "fded8fd9d6551c601eeb3b7c6bc5e5cfd8aad1d015b7e9aaa9c9b9475231d5e2"},
      {kSha3_256, 136, 32, "cf3ccff92480a29160c2d38317c430e14749bfee1788106957dfe73f8c4930e5"},
      {kSha3_256, 137, 32, "ce9d7dc90913ee5d92745019479a5352c6d6279bef18ed07dc0a83ee8084daca"},
      {kSha3_256, 1000, 32, "48e66a01861d0eadaacdb7a6ae7db6b9ac79242ecced4154a9fbb33c4e3cc571"},
      {kSha3_512, 0, 64, "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {kSha3_512, 71, 64, "d4395168e90bfc871773ebb34bca1bd67056e1cc7dc7a48ff7c3167d389f117c"},
      {kSha3_512, 72, 64, "18238f12fc5e46cb9cc78efdec610a93647cc04e1c23d8caaa6a58c21dd26c07"},
      {kSha3_512, 137, 64, "889d55c0e74b672cead274fac1d4a559fd9185be898ab8969b5e78681527660d"},
      {kSha3_512, 1000, 64, "ea8d0da5d2299c3ebaa0d34baf62cc58ac1fd4476506cf512a4897bb083a6fc4"},
      {kShake128, 0, 32, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {kShake128, 137, 32, "047a94427406b3ac81270fe1c3aafe1594f121bdca236dcb2c01cd977b41ee02"},
      {kShake128, 168, 32, "f15277eb61c4908d44a2853f3cde071ae2ed7a23461fbe162a1a98cf6875059c"},
      {kShake128, 1000, 32, "a72440f7f5aa7c14c8e0187420611da7e2ba62f5bb2e88a91b9c9448cac30078"},
      {kShake128, 5, 500, "806e885efef568b0dde366b0f9736ff1af895fc6c272f8dfd9317f5618ac6379"},
      {kShake256, 0, 32, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      {kShake256, 135, 32, "c45dae624ad8a2f5aa7bac9d7557737fd91c96eedb70a6be5574d57a844eade0"},
      {kShake256, 136, 32, "b7ff4073b3f5a8eabd6e17705ca7f6761a31058f9df781a6a47e3a3063b9d67a"},
      {kShake256, 1000, 32, "34833f03ed88bb5f083ce590c7ae5af93ede33e11f53c70e47916c7044746acb"},
      {kShake256, 5, 500, "e52766740075d31d513a1bb9507ccc8341ce796efa8d75937f33aa70f019f91e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "hash " << c.hash << ", " << c.in_len << " bytes in, "
                                    << c.out_len << " out");
    Bytes in(c.in_len);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i % 251);
    for (size_t step : {std::max<size_t>(c.in_len, c.out_len), size_t{1}, size_t{67}}) {
      SCOPED_TRACE(step);
      Bytes out = hashInSteps(c.hash, in, c.out_len, step);
      EXPECT_EQ(toHex(out.data() + out.size() - 32, 32), c.tail);
    }
  }
  uint8_t digest[32];
  SHA3_256(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  EXPECT_EQ(toHex(digest, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

struct KeyPair {
  Bytes seed = Bytes(MLKEM_SEED_BYTES);
  Bytes public_key = Bytes(MLKEM768_PUBLIC_KEY_BYTES);
  MLKEM768_private_key private_key;
};

std::unique_ptr<KeyPair> keyFromSeed(const Bytes& seed) {
  auto k = std::make_unique<KeyPair>();
  k->seed = seed;
  MLKEM768_generate_key_from_seed(k->public_key.data(), &k->private_key, seed.data());
  return k;
}

Bytes decap(const KeyPair& k, const Bytes& ciphertext) {
  Bytes secret(MLKEM_SHARED_SECRET_BYTES);
  EXPECT_EQ(MLKEM768_decap(secret.data(), ciphertext.data(), ciphertext.size(), &k.private_key), 1);
  return secret;
}

// Entries made by Node 26's ML-KEM (OpenSSL 3.5) with
// testdata/mlkem_peer.js kat: a key from its seed, a ciphertext to it with
// its secret, and the same ciphertext with one bit flipped with the secret
// of the implicit rejection.
TEST(MLKEM768, KnownAnswers) {
  std::ifstream f(KESTROVA_TLS_TESTDATA "/mlkem768_kat.json");
  ASSERT_TRUE(f) << "missing fixture";
  nlohmann::json entries = nlohmann::json::parse(f);
  ASSERT_GE(entries.size(), 3u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e["seed"].get<std::string>());
    std::unique_ptr<KeyPair> k = keyFromSeed(fromHex(e["seed"]));
    uint8_t h[32];
    SHA3_256(k->public_key.data(), k->public_key.size(), h);
    EXPECT_EQ(toHex(h, 32), e["public_key_sha3_256"]);
    EXPECT_EQ(toHex(decap(*k, fromHex(e["ciphertext"]))), e["secret"]);
    EXPECT_EQ(toHex(decap(*k, fromHex(e["rejected_ciphertext"]))), e["rejected_secret"]);
  }
}

TEST(MLKEM768, RoundTripAndDerandomised) {
  KeyPair k;
  MLKEM768_generate_key(k.public_key.data(), k.seed.data(), &k.private_key);
  std::unique_ptr<KeyPair> again = keyFromSeed(k.seed);
  EXPECT_EQ(again->public_key, k.public_key) << "the seed returned must give the same key";

  Bytes ct(MLKEM768_CIPHERTEXT_BYTES), secret(MLKEM_SHARED_SECRET_BYTES);
  ASSERT_EQ(MLKEM768_encap(ct.data(), secret.data(), k.public_key.data(), k.public_key.size()), 1);
  EXPECT_EQ(decap(k, ct), secret);

  uint8_t m[MLKEM_ENCAP_ENTROPY_BYTES] = {7};
  Bytes ct1(ct.size()), ct2(ct.size()), s1(secret.size()), s2(secret.size());
  ASSERT_EQ(MLKEM768_encap_external_entropy(ct1.data(), s1.data(), k.public_key.data(),
                                            k.public_key.size(), m), 1);
  ASSERT_EQ(MLKEM768_encap_external_entropy(ct2.data(), s2.data(), k.public_key.data(),
                                            k.public_key.size(), m), 1);
  EXPECT_EQ(ct1, ct2);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(decap(k, ct1), s1);
}

TEST(MLKEM768, RejectsMalformedInput) {
  std::unique_ptr<KeyPair> k = keyFromSeed(Bytes(MLKEM_SEED_BYTES, 1));
  Bytes ct(MLKEM768_CIPHERTEXT_BYTES), secret(MLKEM_SHARED_SECRET_BYTES);

  // The encapsulation key's length, and its coefficients below q = 3329.
  Bytes unreduced = k->public_key;
  unreduced[0] = 0x01;                                               // low 8 bits of 0xd01
  unreduced[1] = static_cast<uint8_t>((unreduced[1] & 0xf0) | 0x0d);  // high 4 bits
  Bytes max_reduced = unreduced;
  max_reduced[0] = 0x00;  // 0xd00 = q - 1
  struct { const char* name; Bytes key; int want; } keys[] = {
      {"short", Bytes(k->public_key.begin(), k->public_key.end() - 1), 0},
      {"long", [&] { Bytes b = k->public_key; b.push_back(0); return b; }(), 0},
      {"coefficient q", unreduced, 0},
      {"coefficient q-1", max_reduced, 1},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MLKEM768_encap(ct.data(), secret.data(), c.key.data(), c.key.size()), c.want);
  }

  // A ciphertext of the wrong length has no secret.
  for (size_t len : {size_t{0}, size_t{MLKEM768_CIPHERTEXT_BYTES - 1}, size_t{MLKEM768_CIPHERTEXT_BYTES + 1}}) {
    SCOPED_TRACE(len);
    Bytes wrong(len, 0x55);
    EXPECT_EQ(MLKEM768_decap(secret.data(), wrong.data(), wrong.size(), &k->private_key), 0);
  }
  // One of the right length that was not made for this key still gives a
  // secret (the implicit rejection), the same one every time.
  Bytes junk(MLKEM768_CIPHERTEXT_BYTES, 0xff);
  EXPECT_EQ(decap(*k, junk), decap(*k, junk));
}

// Node derives its keys from our seeds, encapsulates to one and
// decapsulates our ciphertexts with the other.
TEST(MLKEM768, AgreesWithNode) {
  Bytes seed_a(MLKEM_SEED_BYTES), seed_b(MLKEM_SEED_BYTES);
  RAND_bytes(seed_a.data(), seed_a.size());
  RAND_bytes(seed_b.data(), seed_b.size());
  std::unique_ptr<KeyPair> a = keyFromSeed(seed_a), b = keyFromSeed(seed_b);
  Bytes ct(MLKEM768_CIPHERTEXT_BYTES), secret(MLKEM_SHARED_SECRET_BYTES);
  ASSERT_EQ(MLKEM768_encap(ct.data(), secret.data(), b->public_key.data(), b->public_key.size()), 1);
  Bytes tampered = ct;
  tampered[100] ^= 0x40;

  nlohmann::json input = {{"seed_a", toHex(seed_a)},
                          {"seed_b", toHex(seed_b)},
                          {"ciphertexts_b", {toHex(ct), toHex(tampered)}}};
  testworld::SpawnOptions opts;
  opts.argv = {KESTROVA_NODE, KESTROVA_TLS_TESTDATA "/mlkem_peer.js", "exchange", input.dump()};
  Result<testworld::RunResult> run = testworld::Run(opts);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_EQ(testworld::ExitCode(run->status), 0) << run->out;
  nlohmann::json node = nlohmann::json::parse(run->out);

  EXPECT_EQ(node["public_a"], toHex(a->public_key));
  EXPECT_EQ(toHex(decap(*a, fromHex(node["ciphertext_a"]))), node["secret_a"]);
  ASSERT_EQ(node["secrets_b"].size(), 2u);
  EXPECT_EQ(node["secrets_b"][0], toHex(secret));
  EXPECT_EQ(node["secrets_b"][1], toHex(decap(*b, tampered)));
  EXPECT_NE(node["secrets_b"][1], toHex(secret));
}

}  // namespace
}  // namespace kestrova::tls
