#!/usr/bin/env bash
# Prepare a machine for building and testing _zorvane, then build and install it
# into .venv. Safe to run again: every step checks before it acts.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
cd "$ROOT"

log() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

# ---- Debian packages -------------------------------------------------------
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    die "need root (or sudo) to install: $*"; fi
}

# Newest Boost development package that ships Boost.JSON (1.75 and later).
pick_boost() {
  local best="" v
  for v in $(apt-cache pkgnames libboost1. 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$' | sed -E 's/libboost1\.([0-9]+)-dev/\1/' | sort -n); do
    [ "$v" -ge 75 ] && best="libboost1.$v-dev"
  done
  echo "$best"
}

# chromium: the report test loads the HTML tear sheet in a headless browser.
want_pkgs=(build-essential pkg-config libsqlite3-dev libssl-dev libcurl4-openssl-dev
           libsecp256k1-dev libeigen3-dev libsimdjson-dev libsnappy-dev ccache libgtest-dev chromium)
missing=()
for p in "${want_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! ls /usr/include/boost/json.hpp >/dev/null 2>&1; then
  missing+=("BOOST")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  if [[ " ${missing[*]} " == *" BOOST "* ]]; then
    boost="$(pick_boost)"
    [ -n "$boost" ] || die "no libboost1.*-dev package with Boost.JSON (>= 1.75) is available"
    missing=("${missing[@]/BOOST/$boost}")
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# msgpack-cxx is header-only, but its Debian package depends on the distribution's
# default Boost, which conflicts with the newer Boost that has Boost.JSON. Unpack
# its headers into the project instead of installing the package.
MSGPACK_DIR="$ROOT/.deps/msgpack"
if [ ! -f "$MSGPACK_DIR/usr/include/msgpack.hpp" ]; then
  log "unpacking msgpack-cxx headers"
  tmp="$(mktemp -d)"
  ( cd "$tmp" && apt-get download -q libmsgpack-cxx-dev >/dev/null 2>&1 ) || {
    as_root apt-get update -qq; ( cd "$tmp" && apt-get download -q libmsgpack-cxx-dev >/dev/null 2>&1 ); } \
    || die "could not download libmsgpack-cxx-dev"
  mkdir -p "$MSGPACK_DIR"
  dpkg -x "$tmp"/libmsgpack-cxx-dev_*.deb "$MSGPACK_DIR"
  rm -rf "$tmp"
fi

# ---- CPython 3.13 ------------------------------------------------------------
find_python() {
  local c
  for c in "${ZORVANE_PYTHON:-}" python3.13 "$HOME/.pyenv/versions"/3.13*/bin/python3.13 \
           /root/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13 python3; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2]==(3,13) else 1)' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(0 if sys.version_info[:2]==(3,13) else 1)' 2>/dev/null; then
  PY="$(find_python)" || die "CPython 3.13 not found (looked on PATH, under ~/.pyenv/versions and /usr); set ZORVANE_PYTHON to its path"
  log "creating .venv with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi

# ---- Python build and test dependencies --------------------------------------
REQ="$ROOT/requirements-dev.txt"
STAMP="$VENV/.deps-stamp"
if [ ! -f "$STAMP" ] || [ "$REQ" -nt "$STAMP" ]; then
  log "installing Python dependencies"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r "$REQ"
  touch "$STAMP"
fi
# The documentation site's tools, pinned (tests/test_docs.py builds the site).
DOCS_REQ="$ROOT/requirements-docs.txt"
DOCS_STAMP="$VENV/.docs-deps-stamp"
if [ ! -f "$DOCS_STAMP" ] || [ "$DOCS_REQ" -nt "$DOCS_STAMP" ]; then
  log "installing the documentation tools"
  "$VENV/bin/python" -m pip install -q -r "$DOCS_REQ"
  touch "$DOCS_STAMP"
fi

# ---- Build and install ---------------------------------------------------------
# A persistent build directory plus ccache keeps rebuilds incremental. Every core
# compiles unless CMAKE_BUILD_PARALLEL_LEVEL says how many (the first build is
# some 295 files; with a generator other than ninja, CMake would use one).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
log "building _zorvane on $CMAKE_BUILD_PARALLEL_LEVEL cores"
SKBUILD_ARGS=()
if [ "${ZORVANE_SANITIZE:-0}" = "1" ]; then
  SKBUILD_ARGS+=(-C cmake.define.ZORVANE_SANITIZE=ON -C build-dir=build/sanitize -C cmake.build-type=Debug)
fi
# The compiler's progress is shown as it goes (a first build takes minutes);
# the whole output is kept in build/setup-build.log and shown on failure.
mkdir -p "$ROOT/build"
BUILD_LOG="$ROOT/build/setup-build.log"
set +e
"$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps "${SKBUILD_ARGS[@]}" "$ROOT" 2>&1 \
  | tee "$BUILD_LOG" | awk -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
      match($0, /^ *\[[0-9]+\/[0-9]+\]/) {
        step = substr($0, RSTART, RLENGTH); sub(/^ *\[/, "", step); sub(/\]$/, "", step)
        split(step, n, "/")
        pct = int(100 * n[1] / n[2])
        if (tty == 1) { printf "\r[setup] compiling: %d/%d (%d%%)", n[1], n[2], pct; fflush() }
        else if (pct >= next_pct) { printf "[setup] compiling: %d/%d (%d%%)\n", n[1], n[2], pct; fflush(); next_pct = pct + 10 }
        shown = 1
      }
      END { if (tty == 1 && shown) printf "\n" }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 60 "$BUILD_LOG" >&2
  die "build failed (full output in $BUILD_LOG)"
fi
log "done"
