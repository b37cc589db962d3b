/* SHA-3 and SHAKE (FIPS 202). Added by kestrova. */

#include <openssl/sha3.h>

#include <assert.h>
#include <string.h>

static const uint64_t kRoundConstants[24] = {
    UINT64_C(0x0000000000000001), UINT64_C(0x0000000000008082),
    UINT64_C(0x800000000000808a), UINT64_C(0x8000000080008000),
    UINT64_C(0x000000000000808b), UINT64_C(0x0000000080000001),
    UINT64_C(0x8000000080008081), UINT64_C(0x8000000000008009),
    UINT64_C(0x000000000000008a), UINT64_C(0x0000000000000088),
    UINT64_C(0x0000000080008009), UINT64_C(0x000000008000000a),
    UINT64_C(0x000000008000808b), UINT64_C(0x800000000000008b),
    UINT64_C(0x8000000000008089), UINT64_C(0x8000000000008003),
    UINT64_C(0x8000000000008002), UINT64_C(0x8000000000000080),
    UINT64_C(0x000000000000800a), UINT64_C(0x800000008000000a),
    UINT64_C(0x8000000080008081), UINT64_C(0x8000000000008080),
    UINT64_C(0x0000000080000001), UINT64_C(0x8000000080008008),
};

/* Rotation of lane x + 5y in the rho step. */
static const unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55,
                                  20, 3,  10, 43, 25, 39, 41, 45, 15,
                                  21, 8,  18, 2,  61, 56, 14};

static inline uint64_t rotl(uint64_t v, unsigned n) {
  return (v << n) | (v >> ((64 - n) & 63));
}

/* Keccak-f[1600]. The loops have fixed bounds so that the compiler unrolls
 * them and keeps the working lanes in registers. */
static void keccak_f(uint64_t s[25]) {
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) {
      c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) {
      d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    }
    /* rho and pi: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y]). */
#pragma GCC unroll 5
    for (int y = 0; y < 5; y++) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; x++) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] =
            rotl(s[x + 5 * y] ^ d[x], kRho[x + 5 * y]);
      }
    }
    /* chi */
#pragma GCC unroll 5
    for (int y = 0; y < 5; y++) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; x++) {
        s[x + 5 * y] = b[x + 5 * y] ^
                       (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    s[0] ^= kRoundConstants[round];
  }
}

static void keccak_init(KECCAK_CTX *ctx, size_t rate, uint8_t domain) {
  memset(ctx->state, 0, sizeof(ctx->state));
  ctx->rate = rate;
  ctx->offset = 0;
  ctx->domain = domain;
  ctx->squeezing = 0;
}

void SHAKE128_Init(KECCAK_CTX *ctx) { keccak_init(ctx, 168, 0x1f); }
void SHAKE256_Init(KECCAK_CTX *ctx) { keccak_init(ctx, 136, 0x1f); }
void SHA3_256_Init(KECCAK_CTX *ctx) { keccak_init(ctx, 136, 0x06); }
void SHA3_512_Init(KECCAK_CTX *ctx) { keccak_init(ctx, 72, 0x06); }

static inline void xor_byte(KECCAK_CTX *ctx, size_t i, uint8_t v) {
  ctx->state[i / 8] ^= (uint64_t)v << (8 * (i % 8));
}

static inline uint64_t load64_le(const uint8_t *in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | in[i];
  }
  return v;
}

void KECCAK_Absorb(KECCAK_CTX *ctx, const uint8_t *in, size_t len) {
  assert(!ctx->squeezing);
  while (len > 0) {
    if (ctx->offset == 0 && len >= ctx->rate) {
      /* A whole block goes in a lane at a time. */
      for (size_t i = 0; i < ctx->rate / 8; i++) {
        ctx->state[i] ^= load64_le(in + 8 * i);
      }
      keccak_f(ctx->state);
      in += ctx->rate;
      len -= ctx->rate;
      continue;
    }
    size_t n = ctx->rate - ctx->offset;
    if (n > len) {
      n = len;
    }
    for (size_t i = 0; i < n; i++) {
      xor_byte(ctx, ctx->offset + i, in[i]);
    }
    ctx->offset += n;
    in += n;
    len -= n;
    if (ctx->offset == ctx->rate) {
      keccak_f(ctx->state);
      ctx->offset = 0;
    }
  }
}

void KECCAK_Squeeze(KECCAK_CTX *ctx, uint8_t *out, size_t len) {
  if (!ctx->squeezing) {
    xor_byte(ctx, ctx->offset, ctx->domain);
    xor_byte(ctx, ctx->rate - 1, 0x80);
    keccak_f(ctx->state);
    ctx->offset = 0;
    ctx->squeezing = 1;
  }
  for (size_t i = 0; i < len; i++) {
    if (ctx->offset == ctx->rate) {
      keccak_f(ctx->state);
      ctx->offset = 0;
    }
    out[i] = (uint8_t)(ctx->state[ctx->offset / 8] >> (8 * (ctx->offset % 8)));
    ctx->offset++;
  }
}

void SHA3_256(const uint8_t *in, size_t len, uint8_t out[32]) {
  KECCAK_CTX ctx;
  SHA3_256_Init(&ctx);
  KECCAK_Absorb(&ctx, in, len);
  KECCAK_Squeeze(&ctx, out, 32);
}

void SHA3_512(const uint8_t *in, size_t len, uint8_t out[64]) {
  KECCAK_CTX ctx;
  SHA3_512_Init(&ctx);
  KECCAK_Absorb(&ctx, in, len);
  KECCAK_Squeeze(&ctx, out, 64);
}

void SHAKE128(const uint8_t *in, size_t len, uint8_t *out, size_t out_len) {
  KECCAK_CTX ctx;
  SHAKE128_Init(&ctx);
  KECCAK_Absorb(&ctx, in, len);
  KECCAK_Squeeze(&ctx, out, out_len);
}

void SHAKE256(const uint8_t *in, size_t len, uint8_t *out, size_t out_len) {
  KECCAK_CTX ctx;
  SHAKE256_Init(&ctx);
  KECCAK_Absorb(&ctx, in, len);
  KECCAK_Squeeze(&ctx, out, out_len);
}
