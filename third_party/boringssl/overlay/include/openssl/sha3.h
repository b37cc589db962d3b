/* SHA-3 and SHAKE (FIPS 202): the hashes and extendable-output functions
 * that ML-KEM is built from. Added by kestrova. */

#ifndef OPENSSL_HEADER_SHA3_H
#define OPENSSL_HEADER_SHA3_H

#include <openssl/base.h>

#if defined(__cplusplus)
extern "C" {
#endif

#define SHA3_256_DIGEST_LENGTH 32
#define SHA3_512_DIGEST_LENGTH 64
#define SHAKE128_BLOCK_SIZE 168
#define SHAKE256_BLOCK_SIZE 136

/* A sponge in one of the four modes. Absorb everything first, then squeeze;
 * the first squeeze pads the input. */
typedef struct keccak_st {
  uint64_t state[25];
  size_t rate;     /* bytes absorbed or squeezed per permutation */
  size_t offset;   /* position within the current block */
  uint8_t domain;  /* padding byte: 0x06 for SHA-3, 0x1f for SHAKE */
  int squeezing;
} KECCAK_CTX;

OPENSSL_EXPORT void SHAKE128_Init(KECCAK_CTX *ctx);
OPENSSL_EXPORT void SHAKE256_Init(KECCAK_CTX *ctx);
OPENSSL_EXPORT void SHA3_256_Init(KECCAK_CTX *ctx);
OPENSSL_EXPORT void SHA3_512_Init(KECCAK_CTX *ctx);
OPENSSL_EXPORT void KECCAK_Absorb(KECCAK_CTX *ctx, const uint8_t *in, size_t len);
/* KECCAK_Squeeze may be called any number of times for an XOF; for SHA-3
 * squeeze the digest length once. */
OPENSSL_EXPORT void KECCAK_Squeeze(KECCAK_CTX *ctx, uint8_t *out, size_t len);

OPENSSL_EXPORT void SHA3_256(const uint8_t *in, size_t len,
                             uint8_t out[SHA3_256_DIGEST_LENGTH]);
OPENSSL_EXPORT void SHA3_512(const uint8_t *in, size_t len,
                             uint8_t out[SHA3_512_DIGEST_LENGTH]);
OPENSSL_EXPORT void SHAKE128(const uint8_t *in, size_t len, uint8_t *out,
                             size_t out_len);
OPENSSL_EXPORT void SHAKE256(const uint8_t *in, size_t len, uint8_t *out,
                             size_t out_len);

#if defined(__cplusplus)
}  /* extern C */
#endif

#endif  /* OPENSSL_HEADER_SHA3_H */
