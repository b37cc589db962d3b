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

static inline uint64_t rotl(uint64_t v, unsigned n) {
  return (v << n) | (v >> ((64 - n) & 63));
}

/* Keccak-f[1600], written out lane by lane so that the state stays in
 * locals (registers, mostly) across rounds instead of going through memory
 * each round. aN is lane x + 5y = N; each round is theta (c, d), rho and pi
 * into b (B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y])), chi back into a,
 * and iota. */
static void keccak_f(uint64_t s[25]) {
  uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int round = 0; round < 24; round++) {
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    const uint64_t b00 = a00 ^ d0;
    const uint64_t b10 = rotl(a01 ^ d1, 1);
    const uint64_t b20 = rotl(a02 ^ d2, 62);
    const uint64_t b05 = rotl(a03 ^ d3, 28);
    const uint64_t b15 = rotl(a04 ^ d4, 27);
    const uint64_t b16 = rotl(a05 ^ d0, 36);
    const uint64_t b01 = rotl(a06 ^ d1, 44);
    const uint64_t b11 = rotl(a07 ^ d2, 6);
    const uint64_t b21 = rotl(a08 ^ d3, 55);
    const uint64_t b06 = rotl(a09 ^ d4, 20);
    const uint64_t b07 = rotl(a10 ^ d0, 3);
    const uint64_t b17 = rotl(a11 ^ d1, 10);
    const uint64_t b02 = rotl(a12 ^ d2, 43);
    const uint64_t b12 = rotl(a13 ^ d3, 25);
    const uint64_t b22 = rotl(a14 ^ d4, 39);
    const uint64_t b23 = rotl(a15 ^ d0, 41);
    const uint64_t b08 = rotl(a16 ^ d1, 45);
    const uint64_t b18 = rotl(a17 ^ d2, 15);
    const uint64_t b03 = rotl(a18 ^ d3, 21);
    const uint64_t b13 = rotl(a19 ^ d4, 8);
    const uint64_t b14 = rotl(a20 ^ d0, 18);
    const uint64_t b24 = rotl(a21 ^ d1, 2);
    const uint64_t b09 = rotl(a22 ^ d2, 61);
    const uint64_t b19 = rotl(a23 ^ d3, 56);
    const uint64_t b04 = rotl(a24 ^ d4, 14);
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00;
  s[1] = a01;
  s[2] = a02;
  s[3] = a03;
  s[4] = a04;
  s[5] = a05;
  s[6] = a06;
  s[7] = a07;
  s[8] = a08;
  s[9] = a09;
  s[10] = a10;
  s[11] = a11;
  s[12] = a12;
  s[13] = a13;
  s[14] = a14;
  s[15] = a15;
  s[16] = a16;
  s[17] = a17;
  s[18] = a18;
  s[19] = a19;
  s[20] = a20;
  s[21] = a21;
  s[22] = a22;
  s[23] = a23;
  s[24] = a24;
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

/* Bytes [offset, offset + n) of the state, in the lanes' little-endian
 * order. */
static inline void copy_out(const KECCAK_CTX *ctx, uint8_t *out, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(out, (const uint8_t *)ctx->state + ctx->offset, n);
#else
  for (size_t i = 0; i < n; i++) {
    size_t at = ctx->offset + i;
    out[i] = (uint8_t)(ctx->state[at / 8] >> (8 * (at % 8)));
  }
#endif
}

void KECCAK_Squeeze(KECCAK_CTX *ctx, uint8_t *out, size_t len) {
  if (!ctx->squeezing) {
    xor_byte(ctx, ctx->offset, ctx->domain);
    xor_byte(ctx, ctx->rate - 1, 0x80);
    keccak_f(ctx->state);
    ctx->offset = 0;
    ctx->squeezing = 1;
  }
  while (len > 0) {
    if (ctx->offset == ctx->rate) {
      keccak_f(ctx->state);
      ctx->offset = 0;
    }
    size_t n = ctx->rate - ctx->offset;
    if (n > len) {
      n = len;
    }
    copy_out(ctx, out, n);
    ctx->offset += n;
    out += n;
    len -= n;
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
