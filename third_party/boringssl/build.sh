#!/usr/bin/env bash
# Builds kestrova's BoringSSL: Debian's source package (fetched by
# scripts/install-deps), our overlay files and patches, compiled once per
# machine into static libraries under a cache directory keyed by the source
# version and everything in this directory. Prints the prefix that holds
# include/ and lib/ on standard output; progress goes to standard error.
# include/ links to a directory keyed only by what can change the headers
# (the version, the patches, our headers), so that a change to a source
# file alone leaves the include path, and so every build of the tree that
# compiles against it, as it was.
#
# -O3, as upstream's release builds: ML-KEM's loops need the vectoriser.
# Every build of the tree (plain, sanitizers, fuzzers with clang) links the
# same uninstrumented libraries, built with the system's gcc whatever CC says.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${KESTROVA_CACHE:-/var/cache/kestrova}
version=$(cat "$here/VERSION")
upstream=${version%-*}
src=$cache/boringssl-src/android-platform-external-boringssl-$upstream
jobs=${KESTROVA_BORINGSSL_JOBS:-$(nproc)}

say() { echo "boringssl: $*" >&2; }

cacheKey() {
  {
    echo "$version"
    (cd "$here" && find . -type f ! -name '*.orig' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
    gcc --version | head -1
  } | sha256sum | cut -c1-16
}

headersKey() {
  {
    echo "$version"
    (cd "$here" && find patches overlay/include -type f ! -name '*.orig' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -c1-16
}

prefix=$cache/boringssl/$upstream-$(cacheKey)
headers=$cache/boringssl/include-$upstream-$(headersKey)
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

if [ ! -f "$src/debian/sources.mk" ]; then
  say "source package $version not found in $src: run scripts/install-deps" 
  exit 1
fi
mkdir -p "$cache/boringssl"
# One builder at a time per machine; the others wait and reuse its result.
exec 9>"$cache/boringssl/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

work=$cache/boringssl/.build
rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT

stageSources() {
  (cd "$src" && cp -a --parents err_data.c debian/sources.mk src/include src/crypto src/ssl \
     src/third_party/fiat linux-x86_64 linux-aarch64 "$work/src/")
  cp -a "$here/overlay/." "$work/src/src/"
  for p in "$here"/patches/*.patch; do
    [ -e "$p" ] || continue
    patch -s -p1 -d "$work/src/src" <"$p" || { say "patch $(basename "$p") does not apply"; exit 1; }
  done
}

# A list from debian/sources.mk, one path a line.
sourceList() {
  make -s -C "$work/src" -f debian/sources.mk -f - "print-$1" <<'MK'
print-%:
	@printf '%s\n' $($*)
MK
}

archSources() {
  case "$(gcc -dumpmachine)" in
    x86_64-*linux*) sourceList linux_x86_64_sources ;;
    aarch64-*linux*) sourceList linux_aarch64_sources ;;
  esac
}

# Objects are named after their whole path, since an archive keeps only
# base names and a few base names repeat.
writeNinja() {
  local common="-O3 -g -fPIC -fno-strict-aliasing -DNDEBUG -Isrc/include -Wa,--noexecstack"
  [ -n "$(archSources)" ] || common="$common -DOPENSSL_NO_ASM"
  {
    echo "rule cc"
    echo "  command = gcc -std=gnu11 $common -Isrc/crypto -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "rule cxx"
    echo "  command = g++ -std=gnu++17 -fno-exceptions -fno-rtti $common -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "rule ar"
    echo "  command = rm -f \$out && ar crs \$out \$in"
    local lib f o objs
    for lib in crypto ssl; do
      objs=()
      while read -r f; do
        [ -n "$f" ] || continue
        o=obj/${f//\//_}.o
        case "$f" in
          *.cc) echo "build $o: cxx $f" ;;
          *) echo "build $o: cc $f" ;;
        esac
        objs+=("$o")
      done < <(if [ $lib = crypto ]; then sourceList crypto_sources; archSources; \
               find src/crypto/mlkem src/crypto/sha3 -name '*.c' 2>/dev/null; \
               else sourceList ssl_sources; fi)
      echo "build out/lib/lib$lib.a: ar ${objs[*]}"
    done
  } >"$work/src/build.ninja"
}

start=$(date +%s)
say "building $version into $prefix (jobs $jobs)"
stageSources
(cd "$work/src" && writeNinja)
# Paths inside the staging directory are the same for every build, so the
# compiler cache (when present) serves a rebuild.
CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=1 ninja -C "$work/src" -j "$jobs" --quiet >&2
mkdir -p "$work/src/out"
if [ ! -d "$headers" ]; then
  cp -a "$work/src/src/include" "$work/headers"
  mv "$work/headers" "$headers"
fi
ln -s "$headers" "$work/src/out/include"
touch "$work/src/out/.complete"
rm -rf "$prefix"
mv "$work/src/out" "$prefix"
say "built in $(( $(date +%s) - start ))s"
echo "$prefix"
