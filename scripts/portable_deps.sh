#!/usr/bin/env bash
# Static pieces of the portable module (the one a wheel ships) that Debian does
# not package as position-independent static archives: libcurl, simdjson and
# libsecp256k1. Both come from Debian's
# own source packages, at exactly the versions of the installed -dev packages,
# so their headers (which the core compiles against) match the archive that is
# linked. apt verifies the sources' signatures; a private apt state keeps the
# machine's configuration untouched.
#
#   scripts/portable_deps.sh OUT    builds OUT/curl/lib/libcurl.a; leaves simdjson's and
#                                   libsecp256k1's sources in OUT/simdjson and OUT/secp256k1
#                                   (cmake/portable.cmake compiles them)
#
# Safe to run again: nothing is done when OUT already holds these versions.
set -euo pipefail

OUT="${1:?usage: portable_deps.sh OUT}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CMAKE="${CMAKE:-$ROOT/.venv/bin/cmake}"
NINJA="${NINJA:-$ROOT/.venv/bin/ninja}"

log() { printf '[portable-deps] %s\n' "$*" >&2; }
die() { printf '[portable-deps] error: %s\n' "$*" >&2; exit 1; }

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "$1 is not installed (run make setup)"; }
CURL_VERSION="$(version_of libcurl4-openssl-dev)"
SIMDJSON_VERSION="$(version_of libsimdjson-dev)"
SECP_VERSION="$(version_of libsecp256k1-dev)"
WANT="curl=$CURL_VERSION simdjson=$SIMDJSON_VERSION libsecp256k1=$SECP_VERSION"
STAMP="$OUT/.stamp"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$WANT" ] && [ -f "$OUT/curl/lib/libcurl.a" ] \
   && [ -f "$OUT/simdjson/simdjson.cpp" ] && [ -f "$OUT/secp256k1/src/secp256k1.c" ]; then
  exit 0
fi

mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
WORK="$OUT/work"
rm -rf "$WORK" "$OUT/curl" "$OUT/simdjson" "$OUT/secp256k1" "$STAMP"
mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial"

# deb-src entries for the suites the machine installs from.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "$keyring is missing"
{
  for suite in "$codename" "$codename-updates"; do
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main"
  done
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main"
} > "$WORK/apt/sources.list"
APT=(-q -o "Dir::Etc::SourceList=$WORK/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache=$WORK/apt/cache" -o APT::Sandbox::User=root)

log "fetching Debian sources: $WANT"
apt-get "${APT[@]}" update >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; die "apt-get update (sources) failed"; }
( cd "$WORK" && apt-get "${APT[@]}" source --download-only "curl=$CURL_VERSION" "simdjson=$SIMDJSON_VERSION" \
                                       "libsecp256k1=$SECP_VERSION" ) \
  >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; die "apt-get source failed"; }
( cd "$WORK" && dpkg-source -x curl_*.dsc curl-src && dpkg-source -x simdjson_*.dsc simdjson-src \
             && dpkg-source -x libsecp256k1_*.dsc secp-src ) \
  >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; die "unpacking the sources failed"; }

# simdjson: its single-file library, whose header is the one the core includes.
cmp -s "$WORK/simdjson-src/singleheader/simdjson.h" /usr/include/simdjson.h \
  || die "simdjson's source header differs from /usr/include/simdjson.h"
mkdir -p "$OUT/simdjson"
cp "$WORK/simdjson-src/singleheader/simdjson.cpp" "$WORK/simdjson-src/singleheader/simdjson.h" "$OUT/simdjson/"

# libsecp256k1: its sources (one translation unit plus the precomputed tables).
for h in "$WORK"/secp-src/include/*.h; do
  [ -f "/usr/include/$(basename "$h")" ] || continue
  cmp -s "$h" "/usr/include/$(basename "$h")" || die "libsecp256k1's header $(basename "$h") differs from the installed one"
done
mkdir -p "$OUT/secp256k1"
cp -r "$WORK/secp-src/src" "$WORK/secp-src/include" "$WORK/secp-src/COPYING" "$OUT/secp256k1/"

# libcurl: HTTP and HTTPS only, over OpenSSL (linked statically into the
# module), threaded resolver, zlib. No CA path is compiled in: the module
# chooses the trust store at run time (src/net/trust.cpp).
log "building libcurl $CURL_VERSION (static)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
"$CMAKE" -S "$WORK/curl-src" -B "$WORK/curl-build" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$OUT/curl" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DENABLE_THREADED_RESOLVER=ON \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none "${launcher[@]}" >"$WORK/curl.log" 2>&1 \
  || { tail -40 "$WORK/curl.log" >&2; die "configuring libcurl failed"; }
"$CMAKE" --build "$WORK/curl-build" >>"$WORK/curl.log" 2>&1 \
  && "$CMAKE" --install "$WORK/curl-build" >>"$WORK/curl.log" 2>&1 \
  || { tail -40 "$WORK/curl.log" >&2; die "building libcurl failed"; }
# The core compiles against the installed headers: they must be these.
for h in "$OUT"/curl/include/curl/*.h; do
  cmp -s "$h" "/usr/include/$(gcc -print-multiarch)/curl/$(basename "$h")" \
    || die "libcurl's header $(basename "$h") differs from the installed one"
done

rm -rf "$WORK"
echo "$WANT" > "$STAMP"
log "done"
