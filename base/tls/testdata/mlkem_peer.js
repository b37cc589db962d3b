// ML-KEM-768 on Node's side (OpenSSL), for cross-checking ours.
//
//   node mlkem_peer.js exchange '{"seed_a":HEX,"seed_b":HEX,"ciphertexts_b":[HEX,...]}'
// derives key A from seed_a and encapsulates to it; derives key B from seed_b
// and decapsulates each of ciphertexts_b with it. Prints
//   {"public_a":HEX,"ciphertext_a":HEX,"secret_a":HEX,"secrets_b":[HEX,...]}
//
//   node mlkem_peer.js kat N
// prints N known-answer entries made from random seeds, as JSON.
'use strict';
const crypto = require('crypto');

const hex = (b) => Buffer.from(b).toString('hex');
const keyFromSeed = (seedHex) => crypto.createPrivateKey({
  key: Buffer.from(seedHex, 'hex'), format: 'raw-seed', asymmetricKeyType: 'ml-kem-768',
});
const publicOf = (priv) => crypto.createPublicKey(priv);

function exchange(input) {
  const a = keyFromSeed(input.seed_a);
  const { sharedKey, ciphertext } = crypto.encapsulate(publicOf(a));
  const b = keyFromSeed(input.seed_b);
  return {
    public_a: hex(publicOf(a).export({ format: 'raw-public' })),
    ciphertext_a: hex(ciphertext),
    secret_a: hex(sharedKey),
    secrets_b: input.ciphertexts_b.map((c) => hex(crypto.decapsulate(b, Buffer.from(c, 'hex')))),
  };
}

function kat(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const seed = crypto.randomBytes(64);
    const priv = keyFromSeed(hex(seed));
    const pub = publicOf(priv).export({ format: 'raw-public' });
    const { sharedKey, ciphertext } = crypto.encapsulate(publicOf(priv));
    const rejected = Buffer.from(ciphertext);
    rejected[i % rejected.length] ^= 1 << (i % 8);
    out.push({
      seed: hex(seed),
      public_key_sha3_256: crypto.createHash('sha3-256').update(pub).digest('hex'),
      ciphertext: hex(ciphertext),
      secret: hex(sharedKey),
      rejected_ciphertext: hex(rejected),
      rejected_secret: hex(crypto.decapsulate(priv, rejected)),
    });
  }
  return out;
}

const [mode, arg] = process.argv.slice(2);
if (mode === 'exchange') {
  process.stdout.write(JSON.stringify(exchange(JSON.parse(arg))) + '\n');
} else if (mode === 'kat') {
  process.stdout.write(JSON.stringify(kat(Number(arg)), null, 1) + '\n');
} else {
  process.stderr.write('usage: mlkem_peer.js exchange JSON | kat N\n');
  process.exit(2);
}
