/* ML-KEM-768 (FIPS 203), the post-quantum half of the X25519MLKEM768 TLS
 * key share. Added by kestrova. */

#ifndef OPENSSL_HEADER_MLKEM_H
#define OPENSSL_HEADER_MLKEM_H

#include <openssl/base.h>

#if defined(__cplusplus)
extern "C" {
#endif

#define MLKEM768_PUBLIC_KEY_BYTES 1184
#define MLKEM768_CIPHERTEXT_BYTES 1088
#define MLKEM_SHARED_SECRET_BYTES 32
/* The seed d ‖ z from which a key pair is derived. */
#define MLKEM_SEED_BYTES 64
/* The randomness m of one encapsulation. */
#define MLKEM_ENCAP_ENTROPY_BYTES 32

/* A decapsulation key, kept expanded (with its public matrix) so that
 * decapsulation does not sample the matrix again. Opaque. */
struct MLKEM768_private_key {
  union {
    uint8_t bytes[7808];
    uint16_t alignment;
  } opaque;
};

/* MLKEM768_generate_key draws a fresh seed, writes the encapsulation key to
 * |out_public_key| and, when |optional_out_seed| is not NULL, the seed. */
OPENSSL_EXPORT void MLKEM768_generate_key(
    uint8_t out_public_key[MLKEM768_PUBLIC_KEY_BYTES],
    uint8_t optional_out_seed[MLKEM_SEED_BYTES],
    struct MLKEM768_private_key *out_private_key);

/* MLKEM768_generate_key_from_seed is ML-KEM.KeyGen_internal(d, z) with
 * |seed| = d ‖ z. */
OPENSSL_EXPORT void MLKEM768_generate_key_from_seed(
    uint8_t out_public_key[MLKEM768_PUBLIC_KEY_BYTES],
    struct MLKEM768_private_key *out_private_key,
    const uint8_t seed[MLKEM_SEED_BYTES]);

/* MLKEM768_encap encapsulates a fresh secret to |public_key|. It returns one,
 * or zero when the key has the wrong length or a coefficient that is not
 * reduced modulo q (the input check of ML-KEM.Encaps). */
OPENSSL_EXPORT int MLKEM768_encap(
    uint8_t out_ciphertext[MLKEM768_CIPHERTEXT_BYTES],
    uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
    const uint8_t *public_key, size_t public_key_len);

/* MLKEM768_encap_external_entropy is ML-KEM.Encaps_internal(ek, m) with
 * |entropy| = m; otherwise as |MLKEM768_encap|. For tests. */
OPENSSL_EXPORT int MLKEM768_encap_external_entropy(
    uint8_t out_ciphertext[MLKEM768_CIPHERTEXT_BYTES],
    uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
    const uint8_t *public_key, size_t public_key_len,
    const uint8_t entropy[MLKEM_ENCAP_ENTROPY_BYTES]);

/* MLKEM768_decap decapsulates |ciphertext|. A ciphertext of the right length
 * always gives a secret: one that was not made for this key gives the
 * implicit-rejection secret, which the peer cannot know. It returns zero,
 * with a random secret, only when the length is wrong. Runs in time
 * independent of the ciphertext's contents. */
OPENSSL_EXPORT int MLKEM768_decap(
    uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
    const uint8_t *ciphertext, size_t ciphertext_len,
    const struct MLKEM768_private_key *private_key);

#if defined(__cplusplus)
}  /* extern C */
#endif

#endif  /* OPENSSL_HEADER_MLKEM_H */
