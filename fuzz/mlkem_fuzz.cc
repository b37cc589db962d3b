// ML-KEM-768 decapsulation of whatever a server might send as its share's
// ciphertext, plus the same bytes as an encapsulation key, plus damaged
// ciphertexts made for our key. The ML-KEM sources are compiled into this
// target with coverage (fuzz/CMakeLists.txt), not taken from the library.
#include <openssl/mlkem.h>

#include <cstdint>
#include <cstring>

namespace {

struct Key {
  uint8_t public_key[MLKEM768_PUBLIC_KEY_BYTES];
  MLKEM768_private_key private_key;
};

const Key& fixedKey() {
  static const Key* key = [] {
    auto* k = new Key;
    uint8_t seed[MLKEM_SEED_BYTES];
    for (size_t i = 0; i < sizeof seed; i++) seed[i] = static_cast<uint8_t>(i * 31 + 7);
    MLKEM768_generate_key_from_seed(k->public_key, &k->private_key, seed);
    return k;
  }();
  return *key;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Any bytes: a secret exactly for the right length, and the same secret
// every time.
void decapsulateAsGiven(const Key& key, const uint8_t* data, size_t size) {
  uint8_t first[MLKEM_SHARED_SECRET_BYTES], again[MLKEM_SHARED_SECRET_BYTES];
  int ok = MLKEM768_decap(first, data, size, &key.private_key);
  check(ok == (size == MLKEM768_CIPHERTEXT_BYTES));
  if (!ok) return;
  check(MLKEM768_decap(again, data, size, &key.private_key) == 1);
  check(std::memcmp(first, again, sizeof first) == 0);
}

// The bytes as an encapsulation key: usable only at the right length.
void encapsulateTo(const uint8_t* data, size_t size) {
  uint8_t ct[MLKEM768_CIPHERTEXT_BYTES], secret[MLKEM_SHARED_SECRET_BYTES];
  if (MLKEM768_encap(ct, secret, data, size)) check(size == MLKEM768_PUBLIC_KEY_BYTES);
}

// A ciphertext made for our key with the input's entropy, one bit of it
// flipped where the input says: the real secret only when nothing changed.
void decapsulateDamaged(const Key& key, const uint8_t* data, size_t size) {
  if (size < MLKEM_ENCAP_ENTROPY_BYTES + 3) return;
  uint8_t ct[MLKEM768_CIPHERTEXT_BYTES], secret[MLKEM_SHARED_SECRET_BYTES];
  check(MLKEM768_encap_external_entropy(ct, secret, key.public_key, sizeof key.public_key, data) == 1);
  const uint8_t* where = data + MLKEM_ENCAP_ENTROPY_BYTES;
  size_t bit = ((size_t{where[0]} << 8 | where[1]) * 8 + (where[2] & 7)) % (sizeof ct * 8 + 1);
  bool damaged = bit < sizeof ct * 8;
  if (damaged) ct[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  uint8_t got[MLKEM_SHARED_SECRET_BYTES];
  check(MLKEM768_decap(got, ct, sizeof ct, &key.private_key) == 1);
  check((std::memcmp(got, secret, sizeof got) == 0) == !damaged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Key& key = fixedKey();
  decapsulateAsGiven(key, data, size);
  encapsulateTo(data, size);
  decapsulateDamaged(key, data, size);
  return 0;
}
