#!/usr/bin/env python3
"""The loopback test world: a throwaway CA, nginx serving a small demo site
over HTTPS (HTTP/2 and HTTP/1.1) and plain HTTP, and the fault server over
plain HTTP and HTTPS, all on ephemeral ports of 127.0.0.1.

When everything accepts connections it prints one JSON line on standard
output describing the world (ports, URLs, CA file), then runs until it gets
SIGINT or SIGTERM or, with --watch-stdin, until its standard input reaches
end of file. On the way out it stops its servers and removes its directory
(unless --keep).

Demo use:   python3 testing/world.py
            SSL_CERT_FILE=<ca_file> kestrova run -o demo.kestrova -- <https_url>
"""

import argparse
import ctypes
import gzip
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
READY_TIMEOUT = 15.0


def die_with_parent():
    """Ask the kernel to kill this child when its parent (this script) dies."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def run(args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(d):
    """A CA and a server certificate for localhost, 127.0.0.1 and ::1."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509"] + ec + [
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=kestrova test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=d)
    run(["openssl", "req"] + ec + [
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"], cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"], cwd=d)


def png(width, height, rgb):
    """A tiny solid-colour PNG."""
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_site(site, https_port):
    os.makedirs(site, exist_ok=True)
    files = {
        "index.html": """<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>kestrova demo</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js"></script>
</head>
<body>
<h1>kestrova demo site</h1>
<img src="/logo.png" alt="logo">
<img src="images/icon.svg" alt="icon">
<img src="https://127.0.0.1:%d/images/icon.svg" alt="cross-site icon">
<script src="/big.js"></script>
<iframe src="/frame.html"></iframe>
<form method="post" action="/submit">
<input name="name" value="kestrova">
<button type="submit">send</button>
</form>
</body>
</html>
""" % https_port,
        "style.css": "body { font-family: sans-serif; background: #f4f4f4; }\nh1 { color: #225; }\n",
        "app.js": "document.addEventListener('DOMContentLoaded', () => { document.title += ' ready'; });\n",
        "frame.html": """<!doctype html>
<html><head><link rel="stylesheet" href="/frame.css"></head>
<body><p>inside the frame</p><img src="/images/icon.svg"></body></html>
""",
        "frame.css": "p { color: #522; }\n",
        "images/icon.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">'
                           '<circle cx="8" cy="8" r="7" fill="#36c"/></svg>\n',
        "big.js": "".join("var item%d = 'the quick brown fox jumps over the lazy dog %d';\n" % (i, i)
                          for i in range(2000)),
        "logo.png": png(4, 4, (0x33, 0x66, 0xcc)),
    }
    for name, content in files.items():
        path = os.path.join(site, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content if isinstance(content, bytes) else content.encode()
        with open(path, "wb") as f:
            f.write(data)
    # Served by gzip_static with Content-Encoding: gzip.
    with open(os.path.join(site, "big.js.gz"), "wb") as f:
        f.write(gzip.compress(files["big.js"].encode(), mtime=0))


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {d}/logs/access.log;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  types {{
    text/html html;
    text/css css;
    application/javascript js;
    image/png png;
    image/svg+xml svg;
  }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{https_port} ssl http2;
    listen 127.0.0.1:{http_port};
    server_name localhost 127.0.0.1;
    ssl_certificate {d}/certs/server.pem;
    ssl_certificate_key {d}/certs/server.key;
    root {d}/site;
    gzip_static on;
    # Fresh for an hour: a browser then loads what a page repeats from its
    # cache in record and in replay alike, whatever the timing.
    expires 1h;
    location = /index.html {{
      add_header Set-Cookie "session=s1; Path=/; HttpOnly";
      add_header Set-Cookie "theme=dark; Path=/";
    }}
    location = /submit {{
      proxy_http_version 1.1;
      proxy_pass http://127.0.0.1:{fault_port}/echo;
    }}
  }}
}}
"""


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_connectable(port, proc, deadline):
    """True once 127.0.0.1:port accepts a connection; False if proc died."""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


class World:
    def __init__(self, root):
        self.root = root
        self.procs = []

    def start_fault_server(self, tls):
        args = [sys.executable, os.path.join(HERE, "fault_server.py"), "--watch-stdin"]
        if tls:
            args += ["--cert", os.path.join(self.root, "certs", "server.pem"),
                     "--key", os.path.join(self.root, "certs", "server.key")]
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        line = p.stdout.readline()
        if not line:
            raise RuntimeError("fault server exited before printing its port")
        return int(line)

    def start_nginx(self, fault_port):
        d = self.root
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        for attempt in range(5):
            https_port, http_port = free_port(), free_port()
            if https_port == http_port:
                continue
            write_site(os.path.join(d, "site"), https_port)
            with open(os.path.join(d, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(d=d, https_port=https_port, http_port=http_port,
                                          fault_port=fault_port))
            p = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"),
                                  "-e", os.path.join(d, "logs", "error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 preexec_fn=die_with_parent)
            deadline = time.monotonic() + READY_TIMEOUT
            if wait_connectable(https_port, p, deadline) and wait_connectable(http_port, p, deadline):
                self.procs.append(p)
                return https_port, http_port
            stop(p)
            with open(os.path.join(d, "logs", "error.log")) as f:
                log = f.read()
            if "Address already in use" not in log:
                raise RuntimeError("nginx did not start:\n" + log)
        raise RuntimeError("nginx: no free port pair after 5 attempts")

    def start(self):
        certs = os.path.join(self.root, "certs")
        os.makedirs(certs, exist_ok=True)
        make_certs(certs)
        fault_port = self.start_fault_server(tls=False)
        fault_tls_port = self.start_fault_server(tls=True)
        https_port, http_port = self.start_nginx(fault_port)
        return {
            "dir": self.root,
            "ca_file": os.path.join(certs, "ca.pem"),
            "cert_file": os.path.join(certs, "server.pem"),
            "key_file": os.path.join(certs, "server.key"),
            "site_dir": os.path.join(self.root, "site"),
            "https_port": https_port,
            "http_port": http_port,
            "fault_port": fault_port,
            "fault_tls_port": fault_tls_port,
            "https_url": "https://localhost:%d/" % https_port,
            "http_url": "http://127.0.0.1:%d/" % http_port,
            "fault_url": "http://127.0.0.1:%d/" % fault_port,
            "fault_tls_url": "https://localhost:%d/" % fault_tls_port,
        }

    def stop(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    for f in (p.stdin, p.stdout):
        if f:
            f.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", help="directory to build the world in (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="leave the directory behind")
    ap.add_argument("--watch-stdin", action="store_true",
                    help="exit when standard input reaches end of file")
    args = ap.parse_args()

    root = os.path.abspath(args.dir) if args.dir else tempfile.mkdtemp(prefix="kestrova-world-")
    os.makedirs(root, exist_ok=True)
    keep = args.keep or bool(args.dir)

    def on_signal(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    world = World(root)
    try:
        info = world.start()
        print(json.dumps(info), flush=True)
        if sys.stderr.isatty():
            sys.stderr.write("test world ready (ctrl-c to stop)\n  %s\n  %s\n  SSL_CERT_FILE=%s\n" % (
                info["https_url"], info["http_url"], info["ca_file"]))
        if args.watch_stdin:
            while sys.stdin.buffer.read(4096):
                pass
        else:
            while True:
                signal.pause()
    except SystemExit:
        pass
    except Exception as e:  # report start-up failures on the ready line's stream too
        print(json.dumps({"error": str(e)}), flush=True)
        sys.exit(1)
    finally:
        world.stop()
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
