#!/usr/bin/env python3
"""A scriptable HTTP/1.1 server for what a well-behaved web server never does.

Each path names one behaviour (see ROUTES below). The server listens on
127.0.0.1, prints its port on standard output once it accepts connections,
and serves until it is terminated or, with --watch-stdin, until its standard
input reaches end of file (so that it never outlives the process that started
it). With --cert/--key it
speaks TLS (ALPN http/1.1) instead of plain TCP.

Only the standard library is used; Brotli and Zstandard bodies come from the
`brotli` and `zstd` command-line tools.
"""

import argparse
import base64
import gzip
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

# The body that every encoded variant carries, so that a test can compare a
# decoded body with GET /plain.
PLAIN = (b"kestrova fault server body\n" + bytes(range(32, 127)) + b"\n") * 40


def pattern(size):
    """Deterministic bytes of the given size (a repeating 251-byte cycle)."""
    block = bytes(i % 251 for i in range(65536))
    out = bytearray()
    while len(out) < size:
        out += block[: size - len(out)]
    return bytes(out)


def run_tool(args, data):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


ENCODED = {}  # filled at start-up: name -> (content-encoding, body)


def prepare_encodings():
    gz = gzip.compress(PLAIN, mtime=0)
    ENCODED["gzip"] = ("gzip", gz)
    ENCODED["deflate"] = ("deflate", raw_deflate(PLAIN))
    ENCODED["zlib"] = ("deflate", zlib.compress(PLAIN))
    ENCODED["br"] = ("br", run_tool(["brotli", "-c"], PLAIN))
    ENCODED["zstd"] = ("zstd", run_tool(["zstd", "-q", "-c"], PLAIN))
    ENCODED["gzip-truncated"] = ("gzip", gz[: len(gz) // 2])
    ENCODED["gzip-upper"] = ("GZIP", gz)
    ENCODED["gzip-br"] = ("gzip, br", run_tool(["brotli", "-c"], gz))
    ENCODED["identity"] = ("identity", PLAIN)


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) in wire order
        self.body = body
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query = dict(urllib.parse.parse_qsl(parsed.query))

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Conn:
    """A buffered connection: reads a request head and body."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def read_line(self):
        while b"\n" not in self.buf:
            if not self.fill():
                return None
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r")

    def read_exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                raise EOFError("unexpected EOF in body")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        line = self.read_line()
        while line == b"":  # tolerate stray CRLF between requests
            line = self.read_line()
        if line is None:
            return None
        parts = line.decode("latin-1").split(" ")
        if len(parts) != 3:
            raise ValueError("bad request line %r" % line)
        headers = []
        while True:
            h = self.read_line()
            if h is None:
                raise EOFError("unexpected EOF in head")
            if h == b"":
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        req = Request(parts[0], parts[1], parts[2], headers, b"")
        te = req.header("Transfer-Encoding")
        if te and te.lower() == "chunked":
            body = b""
            while True:
                size_line = self.read_line()
                if size_line is None:
                    raise EOFError("unexpected EOF in chunk size")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    while self.read_line() not in (b"", None):
                        pass
                    break
                body += self.read_exact(size)
                self.read_line()
            req.body = body
        else:
            req.body = self.read_exact(int(req.header("Content-Length") or 0))
        return req


def head(status, headers):
    lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def respond(conn, status, headers, body, close=False):
    hs = list(headers) + [("Content-Length", str(len(body)))]
    if close:
        hs.append(("Connection", "close"))
    conn.sock.sendall(head(status, hs) + body)
    return not close


# Each handler returns True to keep the connection open for another request.

def h_plain(conn, req):
    return respond(conn, "200 OK", [("Content-Type", "text/plain")], PLAIN)


def h_encoded(name):
    def handler(conn, req):
        coding, body = ENCODED[name]
        return respond(conn, "200 OK", [("Content-Type", "text/plain"), ("Content-Encoding", coding)], body)
    return handler


def h_chunked(conn, req):
    conn.sock.sendall(head("200 OK", [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")]))
    for i in range(0, len(PLAIN), 1000):
        piece = PLAIN[i:i + 1000]
        conn.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
    conn.sock.sendall(b"0\r\n\r\n")
    return True


def h_close(conn, req):
    # No length and no chunking: the end of the connection ends the body.
    conn.sock.sendall(head("200 OK", [("Content-Type", "text/plain"), ("Connection", "close")]))
    conn.sock.sendall(PLAIN)
    return False


def h_close_reset(conn, req):
    # No length and no chunking, and the connection is reset mid-body: only
    # the reset tells that the body is not whole.
    conn.sock.sendall(head("200 OK", [("Content-Type", "text/plain"), ("Connection", "close")]))
    conn.sock.sendall(PLAIN[:1024])
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return False


def h_upgrade(conn, req):
    conn.sock.sendall(head("101 Switching Protocols",
                           [("Upgrade", req.header("Upgrade") or "websocket"), ("Connection", "Upgrade")]))
    return False


def h_reset(conn, req):
    # Promise more than is sent, then abort with a TCP reset (SO_LINGER 0).
    conn.sock.sendall(head("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(PLAIN) * 4))]))
    conn.sock.sendall(PLAIN[:1024])
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return False


def h_slow(conn, req):
    chunks = int(req.query.get("chunks", "5"))
    delay = int(req.query.get("delay_ms", "100")) / 1000.0
    conn.sock.sendall(head("200 OK", [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")]))
    for i in range(chunks):
        piece = b"slow chunk %d\n" % i
        conn.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        time.sleep(delay)
    conn.sock.sendall(b"0\r\n\r\n")
    return True


def h_large(conn, req):
    size = int(req.query.get("size", str(1 << 20)))
    conn.sock.sendall(head("200 OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(size))]))
    block = pattern(65536)
    sent = 0
    while sent < size:
        n = min(len(block), size - sent)
        conn.sock.sendall(block[:n])
        sent += n
    return True


def h_hang(conn, req):
    # Never answer; wait until the client goes away.
    while conn.sock.recv(65536):
        pass
    return False


def h_bad_status(conn, req):
    conn.sock.sendall(b"HTTP/1.1 2x0 Weird\r\nContent-Length: 2\r\n\r\nok")
    return False


def h_bad_header(conn, req):
    conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nthis line has no colon\r\n\r\nok")
    return False


def h_echo(conn, req):
    body = json.dumps({
        "method": req.method,
        "target": req.target,
        "version": req.version,
        "headers": [[k, v] for k, v in req.headers],
        "body": req.body.decode("utf-8", "replace"),
        "body_base64": base64.b64encode(req.body).decode(),
    }).encode()
    return respond(conn, "200 OK", [("Content-Type", "application/json")], body)


def h_status(conn, req):
    code = int(req.path.rsplit("/", 1)[1])
    if code in (204, 304) or code < 200:
        conn.sock.sendall(head("%d Status" % code, []))
        return True
    return respond(conn, "%d Status" % code, [("Content-Type", "text/plain")], b"status %d\n" % code)


def h_cookie(conn, req):
    return respond(conn, "200 OK", [("Content-Type", "text/plain"),
                                    ("Set-Cookie", "fault=1; Path=/"),
                                    ("Set-Cookie", "other=two; Path=/; HttpOnly")], b"cookies\n")


# A small site that exercises what a browser session meets (pages under
# /site/): a redirect chain that sets a cookie on the way and needs it on
# the next hop, a fetch() with a JSON body, an iframe from a second origin
# (127.0.0.1 when the page came from localhost, and back), gzip, br and
# zstd bodies, and an image loaded twice, the second time from the cache.
# What the page shows never depends on time or on the order of its loads, so
# screenshots of it compare. /site/heads returns the raw heads of every
# request for /site/ received so far.

SITE_HEADS = []
SITE_HEADS_LOCK = threading.Lock()

SITE_PAGE = """<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>kestrova features</title>
<link rel="stylesheet" href="/site/style.css">
<script src="/site/app.js"></script>
</head>
<body>
<h1>kestrova features</h1>
<p>a page behind two redirects</p>
<img src="/site/cached.png" width="16" height="16" alt="cached">
<iframe src="%s/site/frame.html" width="320" height="60"></iframe>
<script>
window.addEventListener('load', async () => {
  const api = await fetch('/site/api', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                       body: JSON.stringify({hello: 'kestrova', n: 3})});
  const answer = await api.json();
  const text = await (await fetch('/site/data.txt')).text();
  const again = await fetch('/site/cached.png');
  await again.arrayBuffer();
  // Reached only when every answer was the expected one.
  if (answer.got.hello === 'kestrova' && text.startsWith('kestrova zstd') && again.ok) {
    new Image().src = '/site/done';
  }
});
</script>
</body>
</html>
"""

SITE_FRAME = """<!doctype html>
<html><head><link rel="stylesheet" href="/site/frame.css"></head>
<body><p>a frame from another site</p></body></html>
"""


def site_other_origin(conn, req):
    # Same port and scheme: the plain server's frame is plain too (an https
    # frame there would send a ClientHello to a server that waits for a
    # request line).
    host = req.header("Host") or ""
    port = host.rsplit(":", 1)[1] if ":" in host else ""
    other = "127.0.0.1" if host.startswith("localhost") else "localhost"
    scheme = "https" if isinstance(conn.sock, ssl.SSLSocket) else "http"
    return "%s://%s:%s" % (scheme, other, port)


def h_site(conn, req):
    with SITE_HEADS_LOCK:
        SITE_HEADS.append({"start": "%s %s %s" % (req.method, req.target, req.version),
                           "headers": [[k, v] for k, v in req.headers]})
    path = req.path
    text = [("Content-Type", "text/plain")]
    if path == "/site/start":
        return respond(conn, "302 Found", [("Location", "/site/hop"), ("Set-Cookie", "step=1; Path=/site")], b"")
    if path == "/site/hop":
        if "step=1" not in (req.header("Cookie") or ""):
            return respond(conn, "400 Bad Request", text, b"the cookie of the first hop is missing\n")
        return respond(conn, "302 Found", [("Location", "/site/index.html")], b"")
    if path == "/site/index.html":
        page = (SITE_PAGE % site_other_origin(conn, req)).encode()
        return respond(conn, "200 OK", [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")], page)
    if path == "/site/frame.html":
        return respond(conn, "200 OK", [("Content-Type", "text/html"), ("Cache-Control", "no-store")],
                       SITE_FRAME.encode())
    if path == "/site/frame.css":
        return respond(conn, "200 OK", [("Content-Type", "text/css"), ("Cache-Control", "no-store")],
                       b"p { color: #363; font-family: sans-serif; }\n")
    if path == "/site/style.css":
        css = b"body { background: #eef; font-family: sans-serif; }\nh1 { color: #336; }\n"
        return respond(conn, "200 OK", [("Content-Type", "text/css"), ("Content-Encoding", "gzip"),
                                        ("Cache-Control", "no-store")], gzip.compress(css, mtime=0))
    if path == "/site/app.js":
        js = b"document.documentElement.dataset.app = 'ran';\nlocalStorage.setItem('visited', 'yes');\n"
        return respond(conn, "200 OK", [("Content-Type", "application/javascript"), ("Content-Encoding", "br"),
                                        ("Cache-Control", "no-store")], run_tool(["brotli", "-c"], js))
    if path == "/site/data.txt":
        data = b"kestrova zstd body\n" * 50
        return respond(conn, "200 OK", [("Content-Type", "text/plain"), ("Content-Encoding", "zstd"),
                                        ("Cache-Control", "no-store")], run_tool(["zstd", "-c", "-q"], data))
    if path == "/site/api":
        got = json.loads(req.body or b"null")
        return respond(conn, "200 OK", [("Content-Type", "application/json"), ("Cache-Control", "no-store")],
                       json.dumps({"got": got, "method": req.method}).encode())
    if path == "/site/cached.png":
        png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
        return respond(conn, "200 OK", [("Content-Type", "image/png"), ("Cache-Control", "max-age=3600")], png)
    if path == "/site/storage.html":
        # Asks for /site/seen with what the cookie jar and local storage
        # held before the page ran: how a test sees a seed applied.
        page = ("<!doctype html><title>storage</title><script>\n"
                "new Image().src = '/site/seen?storage=' + encodeURIComponent(localStorage.getItem('seeded'));\n"
                "</script>")
        return respond(conn, "200 OK", [("Content-Type", "text/html"), ("Cache-Control", "no-store")], page.encode())
    if path == "/site/seen":
        return respond(conn, "204 No Content", [("Cache-Control", "no-store")], b"")
    if path == "/site/download.html":
        # Reads /large of the given size to its end without keeping it, then
        # asks for /site/done: memory benchmarks of a large body.
        size = int(req.query.get("size", "1048576"))
        page = ("<!doctype html><title>download</title><script>\n"
                "(async () => { const r = (await fetch('/large?size=%d')).body.getReader(); let n = 0;\n"
                "  for (;;) { const {done, value} = await r.read(); if (done) break; n += value.length; }\n"
                "  if (n === %d) new Image().src = '/site/done'; })();\n</script>" % (size, size))
        return respond(conn, "200 OK", [("Content-Type", "text/html"), ("Cache-Control", "no-store")], page.encode())
    if path == "/site/done":
        return respond(conn, "204 No Content", [("Cache-Control", "no-store")], b"")
    if path == "/site/heads":
        with SITE_HEADS_LOCK:
            heads = json.dumps(SITE_HEADS[:-1]).encode()  # not this request itself
        return respond(conn, "200 OK", [("Content-Type", "application/json")], heads)
    return respond(conn, "404 Not Found", text, b"no such page\n")


ROUTES = {
    "/plain": h_plain,
    "/chunked": h_chunked,
    "/close": h_close,
    "/close-reset": h_close_reset,
    "/upgrade": h_upgrade,
    "/reset": h_reset,
    "/slow": h_slow,
    "/large": h_large,
    "/hang": h_hang,
    "/bad-status": h_bad_status,
    "/bad-header": h_bad_header,
    "/echo": h_echo,
    "/cookie": h_cookie,
}


def route(req):
    if req.path in ROUTES:
        return ROUTES[req.path]
    name = req.path.lstrip("/")
    if name in ENCODED:
        return h_encoded(name)
    if req.path.startswith("/status/"):
        return h_status
    if req.path.startswith("/site/"):
        return h_site
    return None


def serve_conn(sock, tls_ctx):
    try:
        if tls_ctx is not None:
            sock = tls_ctx.wrap_socket(sock, server_side=True)
        conn = Conn(sock)
        while True:
            req = conn.read_request()
            if req is None:
                break
            handler = route(req)
            if handler is None:
                keep = respond(conn, "404 Not Found", [("Content-Type", "text/plain")], b"no such fault\n")
            else:
                keep = handler(conn, req)
            if not keep or (req.header("Connection") or "").lower() == "close":
                break
    except (OSError, ValueError, EOFError, ssl.SSLError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--watch-stdin", action="store_true",
                    help="exit when standard input reaches end of file")
    args = ap.parse_args()

    prepare_encodings()
    tls_ctx = None
    if args.cert:
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.cert, args.key)
        tls_ctx.set_alpn_protocols(["http/1.1"])

    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", args.port))
    ls.listen(128)
    print(ls.getsockname()[1], flush=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()

    while True:
        sock, _ = ls.accept()
        threading.Thread(target=serve_conn, args=(sock, tls_ctx), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
