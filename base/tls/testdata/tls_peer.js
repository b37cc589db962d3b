// A TLS server on Node (OpenSSL 3.5), for handshakes our client must finish.
//
//   node tls_peer.js CERT KEY GROUPS [MAX_VERSION]
// serves HTTP/2 and HTTP/1.1 on 127.0.0.1 (port picked by the kernel) with
// only the key-exchange GROUPS (OpenSSL's colon-separated names, for
// example X25519MLKEM768), prints "LISTENING <port>" once it accepts, and
// answers every request with "hello over <protocol>". It exits when its
// standard input ends.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [cert, key, groups, maxVersion] = process.argv.slice(2);
const server = http2.createSecureServer({
  cert: fs.readFileSync(cert),
  key: fs.readFileSync(key),
  ecdhCurve: groups,
  maxVersion: maxVersion || 'TLSv1.3',
  allowHTTP1: true,
}, (req, res) => {
  res.setHeader('content-type', 'text/plain');
  res.end('hello over ' + req.socket.getProtocol() + '\n');
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING ' + server.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
