#!/usr/bin/env bash
# Records the demo site with the stand-in browser, replays the archive with
# the site's servers stopped, and compares what the page received each time.
# Usage: testing/demo.sh [build-dir]   (default: build)
# KESTROVA_BIN and KESTROVA_CONTENT_SHELL_PATH override the binaries taken
# from the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo-XXXXXX")
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

# The world runs until its standard input closes.
coproc WORLD { exec "$py" "$root/testing/world.py" --watch-stdin; }
read -r info <&"${WORLD[0]}"
field() { "$py" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }
url=$(field https_url)
export SSL_CERT_FILE=$(field ca_file)
kestrova=${KESTROVA_BIN:-$build/cli/kestrova}
export KESTROVA_CONTENT_SHELL_PATH=${KESTROVA_CONTENT_SHELL_PATH:-$build/shell/content_shell_standin}
echo "== recording $url"
KESTROVA_STANDIN_RESULTS=$work/record.jsonl \
  "$kestrova" run -o "$work/demo.kestrova" -- "$url"

echo "== stopping the servers and replaying $work/demo.kestrova"
exec {WORLD[1]}>&-
wait "$WORLD_PID" || true
KESTROVA_STANDIN_RESULTS=$work/replay.jsonl \
  "$kestrova" run -i "$work/demo.kestrova"

echo "== comparing"
"$py" - "$work/record.jsonl" "$work/replay.jsonl" <<'PY'
import json, sys
def load(p):
    out = {}
    for line in open(p):
        r = json.loads(line)
        out.setdefault((r["method"], r["url"]), []).append(r)
    return out
rec, rep = load(sys.argv[1]), load(sys.argv[2])
bad = 0
for key, rs in sorted(rec.items()):
    ps = rep.get(key, [])
    for i, r in enumerate(rs):
        p = ps[i] if i < len(ps) else None
        same = p is not None and p["status"] == r["status"] and p["body_sha256"] == r["body_sha256"]
        print("%-4s %s %s %s" % ("ok" if same else "DIFF", key[0], key[1],
              "" if same else "(record %s %s, replay %s)" % (r["status"], r["error"], p and (p["status"], p["error"]))))
        bad += not same
sys.exit(1 if bad else 0)
PY
echo "== archive: $work/demo.kestrova"
