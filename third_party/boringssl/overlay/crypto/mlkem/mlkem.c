/* ML-KEM-768 (FIPS 203). Added by kestrova.
 *
 * Coefficients are kept reduced in [0, q) as uint16_t between steps. The
 * NTTs and products work on signed 16-bit values, with Montgomery
 * multiplication (constants kept times R = 2^16) and Barrett reduction
 * written in 16-bit halves so that their loops vectorise; compression
 * divides with Barrett reduction too, so nothing here divides by a secret
 * or branches on one. Functions are named after the algorithms of
 * FIPS 203. */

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
#define QINV -3327              /* q^-1 mod 2^16, as a signed 16-bit value */
#define R_SQUARED 1353          /* 2^32 mod q */
#define INVERSE_DEGREE_MONT 512 /* 128^-1 R mod q */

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

/* 17^BitRev7(i) R mod q, with R = 2^16 (Montgomery form). */
static const uint16_t kZetasMont[128] = {
    2285, 2571, 2970, 1812, 1493, 1422, 287, 202, 3158, 622, 1577, 182,
    962, 2127, 1855, 1468, 573, 2004, 264, 383, 2500, 1458, 1727, 3199,
    2648, 1017, 732, 608, 1787, 411, 3124, 1758, 1223, 652, 2777, 1015,
    2036, 1491, 3047, 1785, 516, 3321, 3009, 2663, 1711, 2167, 126, 1469,
    2476, 3239, 3058, 830, 107, 1908, 3082, 2378, 2931, 961, 1821, 2604,
    448, 2264, 677, 2054, 2226, 430, 555, 843, 2078, 871, 1550, 105,
    422, 587, 177, 3094, 3038, 2869, 1574, 1653, 3083, 778, 1159, 3182,
    2552, 1483, 2727, 1119, 1739, 644, 2457, 349, 418, 329, 3173, 3254,
    817, 1097, 603, 610, 1322, 2044, 1864, 384, 2114, 3193, 1218, 1994,
    2455, 220, 2142, 1670, 2144, 1799, 2051, 794, 1819, 2475, 2459, 478,
    3221, 3021, 996, 991, 958, 1869, 1522, 1628,
};

/* 17^(2 BitRev7(i) + 1) R mod q, for multiplying in the NTT domain. */
static const uint16_t kGammasMont[128] = {
    2226, 1103, 430, 2899, 555, 2774, 843, 2486, 2078, 1251, 871, 2458,
    1550, 1779, 105, 3224, 422, 2907, 587, 2742, 177, 3152, 3094, 235,
    3038, 291, 2869, 460, 1574, 1755, 1653, 1676, 3083, 246, 778, 2551,
    1159, 2170, 3182, 147, 2552, 777, 1483, 1846, 2727, 602, 1119, 2210,
    1739, 1590, 644, 2685, 2457, 872, 349, 2980, 418, 2911, 329, 3000,
    3173, 156, 3254, 75, 817, 2512, 1097, 2232, 603, 2726, 610, 2719,
    1322, 2007, 2044, 1285, 1864, 1465, 384, 2945, 2114, 1215, 3193, 136,
    1218, 2111, 1994, 1335, 2455, 874, 220, 3109, 2142, 1187, 1670, 1659,
    2144, 1185, 1799, 1530, 2051, 1278, 794, 2535, 1819, 1510, 2475, 854,
    2459, 870, 478, 2851, 3221, 108, 3021, 308, 996, 2333, 991, 2338,
    958, 2371, 1869, 1460, 1522, 1807, 1628, 1701,
};

/* Keeps the compiler from turning masks back into branches. */
static inline uint32_t value_barrier(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

/* x in [0, 2q) -> x mod q, without a branch. Plain arithmetic, so that the
 * loops over polynomials vectorise. */
static inline uint16_t reduce_once(uint16_t x) {
  uint16_t r = (uint16_t)(x - Q);
  return (uint16_t)(r + ((uint16_t)((int16_t)r >> 15) & Q));
}

/* The NTTs work on signed coefficients with lazy reduction, in the
 * reference implementation's manner: no reduction after an addition while
 * the values still fit in 16 bits, and Montgomery multiplication on signed
 * products. Their inputs and outputs are reduced to [0, q). */

/* The high half of a 16-bit product. */
static inline int16_t mul_high(int16_t a, int16_t b) {
  return (int16_t)(((int32_t)a * b) >> 16);
}

/* a b 2^-16 mod q for |a| < 2^15 and b in [0, q), in (-q, q): Montgomery
 * multiplication in 16-bit halves only (the low halves of a b and t q are
 * equal and cancel), so that the NTTs' loops vectorise. */
static inline int16_t signed_mul_mont(int16_t a, uint16_t b_mont) {
  int16_t b = (int16_t)b_mont;
  int16_t t = (int16_t)((int16_t)(a * b) * QINV);
  return (int16_t)(mul_high(a, b) - mul_high(t, Q));
}

/* x - round(x / q) q, for any 16-bit x, in [-(q - 1) / 2, (q - 1) / 2]:
 * Barrett reduction with floor((2^26 + q / 2) / q) = 20159, in 16-bit
 * halves as well. */
static inline int16_t barrett_reduce(int16_t x) {
  int16_t quotient = (int16_t)((mul_high(x, 20159) + (1 << 9)) >> 10);
  return (int16_t)(x - quotient * Q);
}

/* x mod q, in [0, q), for any 16-bit x. */
static inline uint16_t reduce_signed(int16_t x) {
  int16_t r = barrett_reduce(x);
  return (uint16_t)(r + ((r >> 15) & Q));
}

/* One layer of the NTT: butterflies of `len` apart, with zetas from
 * kZetasMont[*k] on. Inlined with a constant `len` so that the inner loop
 * vectorises. */
static inline __attribute__((always_inline)) void ntt_layer(int16_t *f, int len, int *k) {
  for (int start = 0; start < DEGREE; start += 2 * len) {
    uint16_t zeta = kZetasMont[(*k)++];
    for (int j = start; j < start + len; j++) {
      int16_t t = signed_mul_mont(f[j + len], zeta);
      f[j + len] = (int16_t)(f[j] - t);
      f[j] = (int16_t)(f[j] + t);
    }
  }
}

/* NTT (Algorithm 9). After layer l every |coefficient| < (l + 1) q. */
static void ntt(poly *p) {
  int16_t *f = (int16_t *)p->c;
  int k = 1;
  ntt_layer(f, 128, &k);
  ntt_layer(f, 64, &k);
  ntt_layer(f, 32, &k);
  ntt_layer(f, 16, &k);
  ntt_layer(f, 8, &k);
  ntt_layer(f, 4, &k);
  ntt_layer(f, 2, &k);
  for (int i = 0; i < DEGREE; i++) {
    p->c[i] = reduce_signed(f[i]);
  }
}

/* One layer of NTT^-1, as ntt_layer, with zetas from kZetasMont[*k] down. */
static inline __attribute__((always_inline)) void inverse_ntt_layer(int16_t *f, int len, int *k) {
  for (int start = 0; start < DEGREE; start += 2 * len) {
    uint16_t zeta = kZetasMont[(*k)--];
    for (int j = start; j < start + len; j++) {
      int16_t t = f[j];
      f[j] = barrett_reduce((int16_t)(t + f[j + len]));
      f[j + len] = signed_mul_mont((int16_t)(f[j + len] - t), zeta);
    }
  }
}

/* NTT^-1 (Algorithm 10). Every |coefficient| stays below q: sums are
 * reduced at once, differences go through a multiplication. */
static void inverse_ntt(poly *p) {
  int16_t *f = (int16_t *)p->c;
  int k = 127;
  inverse_ntt_layer(f, 2, &k);
  inverse_ntt_layer(f, 4, &k);
  inverse_ntt_layer(f, 8, &k);
  inverse_ntt_layer(f, 16, &k);
  inverse_ntt_layer(f, 32, &k);
  inverse_ntt_layer(f, 64, &k);
  inverse_ntt_layer(f, 128, &k);
  for (int i = 0; i < DEGREE; i++) {
    p->c[i] = reduce_signed(signed_mul_mont(f[i], INVERSE_DEGREE_MONT));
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

/* out = sum over j of m[j] * v[j] in the NTT domain: one entry of a
 * matrix-vector product (MultiplyNTTs, Algorithm 11, with BaseCaseMultiply,
 * Algorithm 12), in 16-bit Montgomery multiplications so that it
 * vectorises. Every product carries a factor R^-1 (each below q in
 * magnitude, so the sums of three stay below 6q); the last multiplication,
 * by R^2, takes it away. */
static void inner_product(poly *out, const poly *m[RANK], const vector *v) {
  int16_t c0[DEGREE / 2] = {0}, c1[DEGREE / 2] = {0};
  for (int j = 0; j < RANK; j++) {
    const uint16_t *a = m[j]->c, *b = v->v[j].c;
    for (int i = 0; i < DEGREE / 2; i++) {
      int16_t a0 = (int16_t)a[2 * i], a1 = (int16_t)a[2 * i + 1];
      int16_t b0 = (int16_t)b[2 * i], b1 = (int16_t)b[2 * i + 1];
      int16_t a1b1 = signed_mul_mont(a1, (uint16_t)b1);
      c0[i] = (int16_t)(c0[i] + signed_mul_mont(a0, (uint16_t)b0) +
                        signed_mul_mont(a1b1, kGammasMont[i]));
      c1[i] = (int16_t)(c1[i] + signed_mul_mont(a0, (uint16_t)b1) +
                        signed_mul_mont(a1, (uint16_t)b0));
    }
  }
  for (int i = 0; i < DEGREE / 2; i++) {
    out->c[2 * i] = reduce_signed(signed_mul_mont(c0[i], R_SQUARED));
    out->c[2 * i + 1] = reduce_signed(signed_mul_mont(c1[i], R_SQUARED));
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
