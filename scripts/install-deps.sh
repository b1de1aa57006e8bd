#!/usr/bin/env bash
# Installs what the build needs, and nothing twice: Debian packages only when missing; the three
# binaries Debian 12 lacks go into .deps/, checked by sha256.
#   install-deps.sh          what building and running every test needs (scripts/test.sh)
#   install-deps.sh --run    only what building and starting the program needs (scripts/run.sh)
#   install-deps.sh --fuzz   the test set plus clang for the fuzzers (scripts/fuzz.sh)
# A step that fails says which step it was and shows the tool's own message.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
cache="${VESSA_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vessamark-deps}"
mode="${1:---test}"
case "$mode" in --run | --test | --fuzz) ;; *) echo "usage: install-deps.sh [--run|--test|--fuzz]" >&2; exit 2 ;; esac
mkdir -p "$deps" "$cache"

# One scratch folder for every download, removed however the script ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vessa-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# step NAME COMMAND...: runs the command with its output kept aside; on failure prints the step's
# name and the end of what the tool said, then stops.
step() {
  local name=$1
  shift
  local log="$scratch/step.log"
  if ! "$@" >"$log" 2>&1; then
    echo "[install] FAILED: $name" >&2
    # The tool's own words for the cause: its error lines, else the end of what it printed.
    { grep -E '^(E:|W:|Err:|npm error (code|errno|[A-Za-z]*Error))|[Ee]rror:' "$log" | head -n 8 || tail -n 15 "$log"; } |
      sed 's/^/[install]   /' >&2
    exit 1
  fi
}

# Network waits are short: an unreachable registry fails the step within a minute, not after retries.
apt_net=(-o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o Acquire::Retries=1)
npm_net=(--fetch-timeout=20000 --fetch-retries=1 --fetch-retry-maxtimeout=20000)

# What building and starting the program needs.
packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libpoppler-cpp-dev libpoppler-glib-dev libcairo2-dev
  libpng-dev libzip-dev libgumbo-dev libpcre2-dev libicu-dev libbrotli-dev brotli libsodium-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev xdg-utils curl ca-certificates fonts-wqy-microhei
  poppler-data libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim libxml2-dev)
# What the tests add: the test frameworks, a display and a keyring for the window and credential tests,
# the tools that make and check fixtures, and real journal samples (texlive-publishers-doc, 213 MB)
# for the converter's reading order.
if [ "$mode" != --run ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev gnome-keyring dbus-daemon dbus-x11 xvfb xauth
    python3-onnx python3-numpy imagemagick x11-utils poppler-utils qpdf python3-yaml python3-ruamel.yaml
    texlive-publishers-doc tesseract-ocr)
fi
[ "$mode" = --fuzz ] && packages+=(clang-16 libclang-rt-16-dev)
# npm may come with a nodejs build of its own; Debian's npm only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[install] apt packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env=DEBIAN_FRONTEND)
  step "apt-get update (Debian's package lists)" "${sudo[@]}" apt-get "${apt_net[@]}" update -qq
  # apt-get update reports unreachable mirrors as warnings; the install then fails and says which.
  step "apt-get install ${missing[*]}" "${sudo[@]}" apt-get "${apt_net[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

check() { # file sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# sqlite-vec loadable extension
VEC_SHA=5923730861b86c707cca5602b5f91092f9e52a46706dbc6e269fd4bb9c4498e8
if ! check "$deps/vec0.so" "$VEC_SHA"; then
  if ! check "$cache/vec0.so" "$VEC_SHA"; then
    tmp="$scratch/vec"; mkdir -p "$tmp"
    step "download sqlite-vec (npm pack sqlite-vec-linux-x64@0.1.9)" npm pack --loglevel=error "${npm_net[@]}" --pack-destination "$tmp" sqlite-vec-linux-x64@0.1.9
    step "unpack sqlite-vec" tar -xzf "$tmp/sqlite-vec-linux-x64-0.1.9.tgz" -C "$tmp" package/vec0.so
    cp "$tmp/package/vec0.so" "$cache/vec0.so"; rm -rf "$tmp"
  fi
  check "$cache/vec0.so" "$VEC_SHA" || { echo "[install] vec0.so checksum mismatch" >&2; exit 1; }
  cp "$cache/vec0.so" "$deps/vec0.so"
fi

# ONNX Runtime shared library, taken out of the npm tarball without running its install script
ORT_SHA=92ba8e44d31b80a34f5e805076a044122c3be1fffe0d88ed790de7267b0b2682
if ! check "$deps/libonnxruntime.so.1" "$ORT_SHA"; then
  if ! check "$cache/libonnxruntime.so.1" "$ORT_SHA"; then
    tmp="$scratch/ort"; mkdir -p "$tmp"
    step "download ONNX Runtime (npm pack onnxruntime-node@1.24.3)" npm pack --loglevel=error "${npm_net[@]}" --pack-destination "$tmp" onnxruntime-node@1.24.3
    step "unpack ONNX Runtime" tar -xzf "$tmp/onnxruntime-node-1.24.3.tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
    cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$cache/libonnxruntime.so.1"; rm -rf "$tmp"
  fi
  check "$cache/libonnxruntime.so.1" "$ORT_SHA" || { echo "[install] libonnxruntime checksum mismatch" >&2; exit 1; }
  cp "$cache/libonnxruntime.so.1" "$deps/libonnxruntime.so.1"
fi

# ONNX Runtime C API header from Debian trixie's libonnxruntime-dev, through a private apt configuration
# (no source of the runtime's own release ships it). The code asks the runtime for API version 21,
# whose table every later header declares alike, so a newer package of the header serves as well as
# the recorded one; an older or unreadable one is refused.
HDR_SHA=7783e9664bdb0b1b36145b5c8587dd1bc9a399aa000edf2e3dd03003cafc6882
header_ok() { # file
  check "$1" "$HDR_SHA" && return 0
  local api
  api=$(sed -nE 's/^#define ORT_API_VERSION ([0-9]+).*/\1/p' "$1" 2>/dev/null | head -n1)
  [ -n "$api" ] && [ "$api" -ge 21 ]
}
if ! header_ok "$deps/include/onnxruntime_c_api.h"; then
  if ! header_ok "$cache/onnxruntime_c_api.h"; then
    apt_dir="$scratch/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
    src=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 || true)
    if [ -n "$src" ]; then
      awk 'BEGIN{RS="";ORS="\n\n"} NR==1' "$src" | sed -E 's/^Suites:.*/Suites: trixie/' > "$apt_dir/parts/trixie.sources"
      : > "$apt_dir/sources.list"
    else
      grep -E '^deb ' /etc/apt/sources.list | head -n1 | awk '{$3="trixie"; print}' > "$apt_dir/sources.list"
    fi
    opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
      -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Get::List-Cleanup=0)
    step "apt-get update (trixie lists, for the ONNX Runtime header)" apt-get "${apt_net[@]}" "${opts[@]}" update -qq
    (cd "$apt_dir" && step "apt-get download libonnxruntime-dev (trixie)" apt-get "${apt_net[@]}" "${opts[@]}" download libonnxruntime-dev)
    step "unpack libonnxruntime-dev" dpkg-deb -x "$(ls "$apt_dir"/libonnxruntime-dev_*.deb)" "$apt_dir/x"
    cp "$apt_dir/x/usr/include/onnxruntime/onnxruntime_c_api.h" "$cache/onnxruntime_c_api.h"
    rm -rf "$apt_dir"
  fi
  header_ok "$cache/onnxruntime_c_api.h" || { echo "[install] onnxruntime_c_api.h is neither the recorded file nor a header of API version 21 or later" >&2; exit 1; }
  check "$cache/onnxruntime_c_api.h" "$HDR_SHA" || echo "[install] onnxruntime_c_api.h differs from the recorded file; its API version is 21 or later, so it is used"
  mkdir -p "$deps/include"
  cp "$cache/onnxruntime_c_api.h" "$deps/include/onnxruntime_c_api.h"
fi
# Front-end build tools, exactly as the lock file pins them; no package's install script runs.
lock_sum=$(sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$root/frontend/node_modules/.lock-sha256" ] || [ "$(cat "$root/frontend/node_modules/.lock-sha256")" != "$lock_sum" ]; then
  echo "[install] front-end packages (npm ci)"
  (cd "$root/frontend" && step "front-end packages (npm ci in frontend/)" npm ci --ignore-scripts --no-audit --no-fund --loglevel=error "${npm_net[@]}")
  echo "$lock_sum" > "$root/frontend/node_modules/.lock-sha256"
fi
echo "[install] dependencies ready in $deps"
