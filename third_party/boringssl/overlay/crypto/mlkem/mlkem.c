/* ML-KEM-768 (FIPS 203). Added by kestrova.
 *
 * Coefficients are kept reduced in [0, q) as uint16_t and products are
 * reduced with Barrett reduction, so nothing here divides by a secret. The
 * functions are named after the algorithms of FIPS 203. */

#include <openssl/mlkem.h>

#include <string.h>

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha3.h>

#define DEGREE 256
#define RANK 3
#define Q 3329
#define ETA 2  /* eta1 = eta2 = 2 for ML-KEM-768 */
#define DU 10
#define DV 4
#define ENCODED_POLY_BYTES (DEGREE * 12 / 8)
#define COMPRESSED_U_BYTES (DEGREE * DU / 8)
#define COMPRESSED_V_BYTES (DEGREE * DV / 8)
#define BARRETT_SHIFT 24
#define BARRETT_MULTIPLIER 5039 /* floor(2^24 / q) */
#define INVERSE_DEGREE 3303     /* 128^-1 mod q */

typedef struct { uint16_t c[DEGREE]; } poly;
typedef struct { poly v[RANK]; } vector;

struct public_key {
  vector t;               /* t-hat, in the NTT domain */
  poly m[RANK][RANK];     /* A-hat: m[i][j] = SampleNTT(rho ‖ j ‖ i) */
  uint8_t rho[32];
  uint8_t h[32];          /* H(ek) */
};

struct private_key {
  struct public_key pub;
  vector s;               /* s-hat, in the NTT domain */
  uint8_t z[32];          /* implicit-rejection seed */
};

_Static_assert(sizeof(struct private_key) <= sizeof(struct MLKEM768_private_key),
               "MLKEM768_private_key is too small");
_Static_assert(_Alignof(struct private_key) <= _Alignof(struct MLKEM768_private_key),
               "MLKEM768_private_key is under-aligned");

static struct private_key *private_key_of(struct MLKEM768_private_key *k) {
  return (struct private_key *)k->opaque.bytes;
}
static const struct private_key *const_private_key_of(
    const struct MLKEM768_private_key *k) {
  return (const struct private_key *)k->opaque.bytes;
}

/* 17^BitRev7(i) mod q. */
static const uint16_t kZetas[128] = {
    1, 1729, 2580, 3289, 2642, 630, 1897, 848, 1062, 1919, 193, 797,
    2786, 3260, 569, 1746, 296, 2447, 1339, 1476, 3046, 56, 2240, 1333,
    1426, 2094, 535, 2882, 2393, 2879, 1974, 821, 289, 331, 3253, 1756,
    1197, 2304, 2277, 2055, 650, 1977, 2513, 632, 2865, 33, 1320, 1915,
    2319, 1435, 807, 452, 1438, 2868, 1534, 2402, 2647, 2617, 1481, 648,
    2474, 3110, 1227, 910, 17, 2761, 583, 2649, 1637, 723, 2288, 1100,
    1409, 2662, 3281, 233, 756, 2156, 3015, 3050, 1703, 1651, 2789, 1789,
    1847, 952, 1461, 2687, 939, 2308, 2437, 2388, 733, 2337, 268, 641,
    1584, 2298, 2037, 3220, 375, 2549, 2090, 1645, 1063, 319, 2773, 757,
    2099, 561, 2466, 2594, 2804, 1092, 403, 1026, 1143, 2150, 2775, 886,
    1722, 1212, 1874, 1029, 2110, 2935, 885, 2154,
};

/* 17^(2 BitRev7(i) + 1) mod q, for multiplying in the NTT domain. */
static const uint16_t kGammas[128] = {
    17, 3312, 2761, 568, 583, 2746, 2649, 680, 1637, 1692, 723, 2606,
    2288, 1041, 1100, 2229, 1409, 1920, 2662, 667, 3281, 48, 233, 3096,
    756, 2573, 2156, 1173, 3015, 314, 3050, 279, 1703, 1626, 1651, 1678,
    2789, 540, 1789, 1540, 1847, 1482, 952, 2377, 1461, 1868, 2687, 642,
    939, 2390, 2308, 1021, 2437, 892, 2388, 941, 733, 2596, 2337, 992,
    268, 3061, 641, 2688, 1584, 1745, 2298, 1031, 2037, 1292, 3220, 109,
    375, 2954, 2549, 780, 2090, 1239, 1645, 1684, 1063, 2266, 319, 3010,
    2773, 556, 757, 2572, 2099, 1230, 561, 2768, 2466, 863, 2594, 735,
    2804, 525, 1092, 2237, 403, 2926, 1026, 2303, 1143, 2186, 2150, 1179,
    2775, 554, 886, 2443, 1722, 1607, 1212, 2117, 1874, 1455, 1029, 2300,
    2110, 1219, 2935, 394, 885, 2444, 2154, 1175,
};

/* Keeps the compiler from turning masks back into branches. */
static inline uint32_t value_barrier(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

/* x in [0, 2q) -> x mod q, without a branch. */
static inline uint16_t reduce_once(uint16_t x) {
  uint16_t sub = (uint16_t)(x - Q);
  uint16_t mask = (uint16_t)(0u - (value_barrier(sub) >> 15));  /* x < q */
  return (uint16_t)((mask & x) | (~mask & sub));
}

/* x < 2^25 -> x mod q. The estimate of x / q is off by at most one. */
static inline uint16_t barrett_reduce(uint32_t x) {
  uint32_t quotient = (uint32_t)(((uint64_t)x * BARRETT_MULTIPLIER) >> BARRETT_SHIFT);
  return reduce_once((uint16_t)(x - quotient * Q));
}

static inline uint16_t mul_mod(uint16_t a, uint16_t b) {
  return barrett_reduce((uint32_t)a * b);
}

/* NTT (Algorithm 9). */
static void ntt(poly *f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < DEGREE; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = mul_mod(zeta, f->c[j + len]);
        f->c[j + len] = reduce_once((uint16_t)(f->c[j] + Q - t));
        f->c[j] = reduce_once((uint16_t)(f->c[j] + t));
      }
    }
  }
}

/* NTT^-1 (Algorithm 10). */
static void inverse_ntt(poly *f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < DEGREE; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f->c[j];
        f->c[j] = reduce_once((uint16_t)(t + f->c[j + len]));
        f->c[j + len] = mul_mod(zeta, reduce_once((uint16_t)(f->c[j + len] + Q - t)));
      }
    }
  }
  for (int i = 0; i < DEGREE; i++) {
    f->c[i] = mul_mod(f->c[i], INVERSE_DEGREE);
  }
}

static void poly_add(poly *out, const poly *a) {
  for (int i = 0; i < DEGREE; i++) {
    out->c[i] = reduce_once((uint16_t)(out->c[i] + a->c[i]));
  }
}

static void poly_sub(poly *out, const poly *a) {
  for (int i = 0; i < DEGREE; i++) {
    out->c[i] = reduce_once((uint16_t)(out->c[i] + Q - a->c[i]));
  }
}

/* out += a * b in the NTT domain (MultiplyNTTs, Algorithm 11, with
 * BaseCaseMultiply, Algorithm 12). */
static void poly_mul_acc(poly *out, const poly *a, const poly *b) {
  for (int i = 0; i < DEGREE / 2; i++) {
    uint32_t a0 = a->c[2 * i], a1 = a->c[2 * i + 1];
    uint32_t b0 = b->c[2 * i], b1 = b->c[2 * i + 1];
    uint32_t a1b1_gamma = mul_mod(barrett_reduce(a1 * b1), kGammas[i]);
    uint16_t c0 = barrett_reduce(a0 * b0 + a1b1_gamma);
    uint16_t c1 = barrett_reduce(a0 * b1 + a1 * b0);
    out->c[2 * i] = reduce_once((uint16_t)(out->c[2 * i] + c0));
    out->c[2 * i + 1] = reduce_once((uint16_t)(out->c[2 * i + 1] + c1));
  }
}

/* out = sum over j of m[j] * v[j]: one entry of a matrix-vector product. */
static void inner_product(poly *out, const poly *m[RANK], const vector *v) {
  memset(out, 0, sizeof(*out));
  for (int j = 0; j < RANK; j++) {
    poly_mul_acc(out, m[j], &v->v[j]);
  }
}

/* SampleNTT (Algorithm 7): rejection sampling from SHAKE128(rho ‖ j ‖ i).
 * Works on public data only. */
static void sample_ntt(poly *out, const uint8_t rho[32], uint8_t j, uint8_t i) {
  uint8_t input[34];
  memcpy(input, rho, 32);
  input[32] = j;
  input[33] = i;
  KECCAK_CTX xof;
  SHAKE128_Init(&xof);
  KECCAK_Absorb(&xof, input, sizeof(input));
  int n = 0;
  uint8_t block[SHAKE128_BLOCK_SIZE];
  while (n < DEGREE) {
    KECCAK_Squeeze(&xof, block, sizeof(block));
    for (size_t k = 0; k < sizeof(block) && n < DEGREE; k += 3) {
      uint16_t d1 = (uint16_t)(block[k] | ((block[k + 1] & 0x0f) << 8));
      uint16_t d2 = (uint16_t)((block[k + 1] >> 4) | (block[k + 2] << 4));
      if (d1 < Q) {
        out->c[n++] = d1;
      }
      if (d2 < Q && n < DEGREE) {
        out->c[n++] = d2;
      }
    }
  }
}

static void expand_matrix(struct public_key *pub) {
  for (int i = 0; i < RANK; i++) {
    for (int j = 0; j < RANK; j++) {
      sample_ntt(&pub->m[i][j], pub->rho, (uint8_t)j, (uint8_t)i);
    }
  }
}

/* SamplePolyCBD_2(PRF_2(seed, n)) (Algorithms 8 and PRF). */
static void sample_cbd(poly *out, const uint8_t seed[32], uint8_t n) {
  uint8_t input[33];
  memcpy(input, seed, 32);
  input[32] = n;
  uint8_t bytes[64 * ETA];
  SHAKE256(input, sizeof(input), bytes, sizeof(bytes));
  for (int i = 0; i < DEGREE / 2; i++) {
    for (int half = 0; half < 2; half++) {
      uint8_t bits = (uint8_t)(bytes[i] >> (4 * half));
      uint16_t x = (uint16_t)((bits & 1) + ((bits >> 1) & 1));
      uint16_t y = (uint16_t)(((bits >> 2) & 1) + ((bits >> 3) & 1));
      out->c[2 * i + half] = reduce_once((uint16_t)(x + Q - y));
    }
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
}

/* ByteEncode_d (Algorithm 5) for d < 12 or for reduced values. */
static void byte_encode(uint8_t *out, const poly *f, int d) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < DEGREE; i++) {
    acc |= (uint32_t)f->c[i] << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = (uint8_t)acc;
      acc >>= 8;
      bits -= 8;
    }
  }
}

/* ByteDecode_d (Algorithm 6). For d = 12 it returns zero when a value is
 * not below q, which the encapsulation key's modulus check rejects. */
static int byte_decode(poly *out, const uint8_t *in, int d) {
  uint32_t acc = 0;
  int bits = 0;
  uint16_t mask = (uint16_t)((1u << d) - 1);
  for (int i = 0; i < DEGREE; i++) {
    while (bits < d) {
      acc |= (uint32_t)*in++ << bits;
      bits += 8;
    }
    out->c[i] = (uint16_t)(acc & mask);
    acc >>= d;
    bits -= d;
    if (d == 12 && out->c[i] >= Q) {
      return 0;
    }
  }
  return 1;
}

/* Compress_d: round(2^d x / q) mod 2^d, dividing by q with Barrett. */
static inline uint16_t compress(uint16_t x, int d) {
  uint32_t num = ((uint32_t)x << d) + Q / 2;
  uint32_t quotient = (uint32_t)(((uint64_t)num * BARRETT_MULTIPLIER) >> BARRETT_SHIFT);
  uint32_t rem = num - quotient * Q;
  /* The estimate may be one short: add one when rem >= q. */
  quotient += 1 & ~(value_barrier(rem - Q) >> 31);
  return (uint16_t)(quotient & ((1u << d) - 1));
}

/* Decompress_d: round(q y / 2^d). */
static inline uint16_t decompress(uint16_t y, int d) {
  return (uint16_t)(((uint32_t)y * Q + (1u << (d - 1))) >> d);
}

static void poly_compress_encode(uint8_t *out, const poly *f, int d) {
  poly c;
  for (int i = 0; i < DEGREE; i++) {
    c.c[i] = compress(f->c[i], d);
  }
  byte_encode(out, &c, d);
}

static void poly_decode_decompress(poly *out, const uint8_t *in, int d) {
  byte_decode(out, in, d);
  for (int i = 0; i < DEGREE; i++) {
    out->c[i] = decompress(out->c[i], d);
  }
}

static void encode_public_key(uint8_t out[MLKEM768_PUBLIC_KEY_BYTES],
                              const struct public_key *pub) {
  for (int i = 0; i < RANK; i++) {
    byte_encode(out + i * ENCODED_POLY_BYTES, &pub->t.v[i], 12);
  }
  memcpy(out + RANK * ENCODED_POLY_BYTES, pub->rho, 32);
}

/* Parses an encapsulation key, with the modulus check. */
static int parse_public_key(struct public_key *pub, const uint8_t *in,
                            size_t len) {
  if (len != MLKEM768_PUBLIC_KEY_BYTES) {
    return 0;
  }
  for (int i = 0; i < RANK; i++) {
    if (!byte_decode(&pub->t.v[i], in + i * ENCODED_POLY_BYTES, 12)) {
      return 0;
    }
  }
  memcpy(pub->rho, in + RANK * ENCODED_POLY_BYTES, 32);
  SHA3_256(in, len, pub->h);
  expand_matrix(pub);
  return 1;
}

/* K-PKE.Encrypt (Algorithm 14). */
static void pke_encrypt(uint8_t out[MLKEM768_CIPHERTEXT_BYTES],
                        const struct public_key *pub, const uint8_t m[32],
                        const uint8_t r[32]) {
  uint8_t n = 0;
  vector y, e1;
  poly e2;
  for (int i = 0; i < RANK; i++) {
    sample_cbd(&y.v[i], r, n++);
    ntt(&y.v[i]);
  }
  for (int i = 0; i < RANK; i++) {
    sample_cbd(&e1.v[i], r, n++);
  }
  sample_cbd(&e2, r, n);

  /* u = NTT^-1(A-hat^T y-hat) + e1 */
  for (int i = 0; i < RANK; i++) {
    const poly *column[RANK];
    for (int j = 0; j < RANK; j++) {
      column[j] = &pub->m[j][i];
    }
    poly u;
    inner_product(&u, column, &y);
    inverse_ntt(&u);
    poly_add(&u, &e1.v[i]);
    poly_compress_encode(out + i * COMPRESSED_U_BYTES, &u, DU);
  }

  /* v = NTT^-1(t-hat^T y-hat) + e2 + Decompress_1(m) */
  const poly *t[RANK] = {&pub->t.v[0], &pub->t.v[1], &pub->t.v[2]};
  poly v, mu;
  inner_product(&v, t, &y);
  inverse_ntt(&v);
  poly_add(&v, &e2);
  poly_decode_decompress(&mu, m, 1);
  poly_add(&v, &mu);
  poly_compress_encode(out + RANK * COMPRESSED_U_BYTES, &v, DV);

  OPENSSL_cleanse(&y, sizeof(y));
  OPENSSL_cleanse(&e1, sizeof(e1));
  OPENSSL_cleanse(&e2, sizeof(e2));
  OPENSSL_cleanse(&mu, sizeof(mu));
  OPENSSL_cleanse(&v, sizeof(v));
}

/* K-PKE.Decrypt (Algorithm 15). */
static void pke_decrypt(uint8_t out[32], const struct private_key *priv,
                        const uint8_t *ciphertext) {
  vector u;
  for (int i = 0; i < RANK; i++) {
    poly_decode_decompress(&u.v[i], ciphertext + i * COMPRESSED_U_BYTES, DU);
    ntt(&u.v[i]);
  }
  poly v;
  poly_decode_decompress(&v, ciphertext + RANK * COMPRESSED_U_BYTES, DV);
  const poly *s[RANK] = {&priv->s.v[0], &priv->s.v[1], &priv->s.v[2]};
  poly w;
  inner_product(&w, s, &u);
  inverse_ntt(&w);
  poly_sub(&v, &w);
  poly_compress_encode(out, &v, 1);
  OPENSSL_cleanse(&v, sizeof(v));
  OPENSSL_cleanse(&w, sizeof(w));
}

void MLKEM768_generate_key_from_seed(
    uint8_t out_public_key[MLKEM768_PUBLIC_KEY_BYTES],
    struct MLKEM768_private_key *out_private_key,
    const uint8_t seed[MLKEM_SEED_BYTES]) {
  struct private_key *priv = private_key_of(out_private_key);
  struct public_key *pub = &priv->pub;
  /* (rho, sigma) = G(d ‖ k) */
  uint8_t input[33], rho_sigma[64];
  memcpy(input, seed, 32);
  input[32] = RANK;
  SHA3_512(input, sizeof(input), rho_sigma);
  const uint8_t *sigma = rho_sigma + 32;
  memcpy(pub->rho, rho_sigma, 32);
  expand_matrix(pub);

  uint8_t n = 0;
  for (int i = 0; i < RANK; i++) {
    sample_cbd(&priv->s.v[i], sigma, n++);
    ntt(&priv->s.v[i]);
  }
  for (int i = 0; i < RANK; i++) {
    poly e;
    sample_cbd(&e, sigma, n++);
    ntt(&e);
    const poly *row[RANK] = {&pub->m[i][0], &pub->m[i][1], &pub->m[i][2]};
    inner_product(&pub->t.v[i], row, &priv->s);
    poly_add(&pub->t.v[i], &e);
    OPENSSL_cleanse(&e, sizeof(e));
  }
  encode_public_key(out_public_key, pub);
  SHA3_256(out_public_key, MLKEM768_PUBLIC_KEY_BYTES, pub->h);
  memcpy(priv->z, seed + 32, 32);
  OPENSSL_cleanse(input, sizeof(input));
  OPENSSL_cleanse(rho_sigma, sizeof(rho_sigma));
}

void MLKEM768_generate_key(uint8_t out_public_key[MLKEM768_PUBLIC_KEY_BYTES],
                           uint8_t optional_out_seed[MLKEM_SEED_BYTES],
                           struct MLKEM768_private_key *out_private_key) {
  uint8_t seed[MLKEM_SEED_BYTES];
  RAND_bytes(seed, sizeof(seed));
  MLKEM768_generate_key_from_seed(out_public_key, out_private_key, seed);
  if (optional_out_seed != NULL) {
    memcpy(optional_out_seed, seed, sizeof(seed));
  }
  OPENSSL_cleanse(seed, sizeof(seed));
}

/* ML-KEM.Encaps_internal (Algorithm 17) on a parsed key. */
static void encap(uint8_t out_ciphertext[MLKEM768_CIPHERTEXT_BYTES],
                  uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
                  const struct public_key *pub, const uint8_t m[32]) {
  /* (K, r) = G(m ‖ H(ek)) */
  uint8_t input[64], key_and_r[64];
  memcpy(input, m, 32);
  memcpy(input + 32, pub->h, 32);
  SHA3_512(input, sizeof(input), key_and_r);
  pke_encrypt(out_ciphertext, pub, m, key_and_r + 32);
  memcpy(out_shared_secret, key_and_r, MLKEM_SHARED_SECRET_BYTES);
  OPENSSL_cleanse(input, sizeof(input));
  OPENSSL_cleanse(key_and_r, sizeof(key_and_r));
}

int MLKEM768_encap_external_entropy(
    uint8_t out_ciphertext[MLKEM768_CIPHERTEXT_BYTES],
    uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
    const uint8_t *public_key, size_t public_key_len,
    const uint8_t entropy[MLKEM_ENCAP_ENTROPY_BYTES]) {
  struct public_key pub;
  if (!parse_public_key(&pub, public_key, public_key_len)) {
    return 0;
  }
  encap(out_ciphertext, out_shared_secret, &pub, entropy);
  return 1;
}

int MLKEM768_encap(uint8_t out_ciphertext[MLKEM768_CIPHERTEXT_BYTES],
                   uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
                   const uint8_t *public_key, size_t public_key_len) {
  uint8_t m[MLKEM_ENCAP_ENTROPY_BYTES];
  RAND_bytes(m, sizeof(m));
  int ok = MLKEM768_encap_external_entropy(out_ciphertext, out_shared_secret,
                                           public_key, public_key_len, m);
  OPENSSL_cleanse(m, sizeof(m));
  return ok;
}

int MLKEM768_decap(uint8_t out_shared_secret[MLKEM_SHARED_SECRET_BYTES],
                   const uint8_t *ciphertext, size_t ciphertext_len,
                   const struct MLKEM768_private_key *private_key) {
  if (ciphertext_len != MLKEM768_CIPHERTEXT_BYTES) {
    RAND_bytes(out_shared_secret, MLKEM_SHARED_SECRET_BYTES);
    return 0;
  }
  const struct private_key *priv = const_private_key_of(private_key);
  /* m' = Decrypt(c); (K', r') = G(m' ‖ h) */
  uint8_t input[64], key_and_r[64];
  pke_decrypt(input, priv, ciphertext);
  memcpy(input + 32, priv->pub.h, 32);
  SHA3_512(input, sizeof(input), key_and_r);

  /* K-bar = J(z ‖ c) */
  uint8_t rejection_key[MLKEM_SHARED_SECRET_BYTES];
  KECCAK_CTX j;
  SHAKE256_Init(&j);
  KECCAK_Absorb(&j, priv->z, sizeof(priv->z));
  KECCAK_Absorb(&j, ciphertext, ciphertext_len);
  KECCAK_Squeeze(&j, rejection_key, sizeof(rejection_key));

  /* Re-encrypt and keep K' only when the ciphertexts agree. */
  uint8_t expected[MLKEM768_CIPHERTEXT_BYTES];
  pke_encrypt(expected, &priv->pub, input, key_and_r + 32);
  uint8_t diff = 0;
  for (size_t i = 0; i < sizeof(expected); i++) {
    diff |= (uint8_t)(expected[i] ^ ciphertext[i]);
  }
  uint8_t equal = (uint8_t)((value_barrier(diff) - 1u) >> 8);  /* 0xff when equal */
  for (int i = 0; i < MLKEM_SHARED_SECRET_BYTES; i++) {
    out_shared_secret[i] =
        (uint8_t)((equal & key_and_r[i]) | (~equal & rejection_key[i]));
  }
  OPENSSL_cleanse(input, sizeof(input));
  OPENSSL_cleanse(key_and_r, sizeof(key_and_r));
  OPENSSL_cleanse(rejection_key, sizeof(rejection_key));
  OPENSSL_cleanse(&j, sizeof(j));
  return 1;
}
