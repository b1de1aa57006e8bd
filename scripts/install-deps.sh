#!/usr/bin/env bash
# Installs everything the build and the tests need, and nothing twice.
# Debian packages only when missing; the three binaries Debian 12 lacks go into .deps/, checked by sha256.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
cache="${VESSA_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vessamark-deps}"
mkdir -p "$deps" "$cache"

packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libpoppler-cpp-dev libpoppler-glib-dev libcairo2-dev
  libpng-dev libzip-dev libgumbo-dev libpcre2-dev libonig-dev libicu-dev libbrotli-dev brotli libsodium-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev gnome-keyring dbus-daemon dbus-x11 xvfb xauth
  libgtest-dev libgmock-dev libbenchmark-dev python3-onnx python3-numpy xdg-utils curl ca-certificates
  imagemagick x11-utils fonts-wqy-microhei clang-16 libclang-rt-16-dev
  poppler-data libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim libxml2-dev poppler-utils qpdf
  python3-yaml python3-ruamel.yaml)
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
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

check() { # file sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# sqlite-vec loadable extension
VEC_SHA=5923730861b86c707cca5602b5f91092f9e52a46706dbc6e269fd4bb9c4498e8
if ! check "$deps/vec0.so" "$VEC_SHA"; then
  if ! check "$cache/vec0.so" "$VEC_SHA"; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent sqlite-vec-linux-x64@0.1.9 >/dev/null && tar -xzf sqlite-vec-linux-x64-0.1.9.tgz package/vec0.so)
    cp "$tmp/package/vec0.so" "$cache/vec0.so"; rm -rf "$tmp"
  fi
  check "$cache/vec0.so" "$VEC_SHA" || { echo "[install] vec0.so checksum mismatch" >&2; exit 1; }
  cp "$cache/vec0.so" "$deps/vec0.so"
fi

# ONNX Runtime shared library, taken out of the npm tarball without running its install script
ORT_SHA=92ba8e44d31b80a34f5e805076a044122c3be1fffe0d88ed790de7267b0b2682
if ! check "$deps/libonnxruntime.so.1" "$ORT_SHA"; then
  if ! check "$cache/libonnxruntime.so.1" "$ORT_SHA"; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent onnxruntime-node@1.24.3 >/dev/null &&
      tar -xzf onnxruntime-node-1.24.3.tgz package/bin/napi-v6/linux/x64/libonnxruntime.so.1)
    cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$cache/libonnxruntime.so.1"; rm -rf "$tmp"
  fi
  check "$cache/libonnxruntime.so.1" "$ORT_SHA" || { echo "[install] libonnxruntime checksum mismatch" >&2; exit 1; }
  cp "$cache/libonnxruntime.so.1" "$deps/libonnxruntime.so.1"
fi

# ONNX Runtime C API header from Debian trixie's libonnxruntime-dev, through a private apt configuration
HDR_SHA=7783e9664bdb0b1b36145b5c8587dd1bc9a399aa000edf2e3dd03003cafc6882
if ! check "$deps/include/onnxruntime_c_api.h" "$HDR_SHA"; then
  if ! check "$cache/onnxruntime_c_api.h" "$HDR_SHA"; then
    apt_dir=$(mktemp -d)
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
    apt-get "${opts[@]}" update -qq >/dev/null 2>&1
    (cd "$apt_dir" && apt-get "${opts[@]}" download libonnxruntime-dev >/dev/null 2>&1)
    dpkg-deb -x "$apt_dir"/libonnxruntime-dev_*.deb "$apt_dir/x"
    cp "$apt_dir/x/usr/include/onnxruntime/onnxruntime_c_api.h" "$cache/onnxruntime_c_api.h"
    rm -rf "$apt_dir"
  fi
  check "$cache/onnxruntime_c_api.h" "$HDR_SHA" || { echo "[install] onnxruntime_c_api.h checksum mismatch" >&2; exit 1; }
  mkdir -p "$deps/include"
  cp "$cache/onnxruntime_c_api.h" "$deps/include/onnxruntime_c_api.h"
fi
# Front-end build tools, exactly as the lock file pins them; no package's install script runs.
lock_sum=$(sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$root/frontend/node_modules/.lock-sha256" ] || [ "$(cat "$root/frontend/node_modules/.lock-sha256")" != "$lock_sum" ]; then
  echo "[install] front-end packages (npm ci)"
  (cd "$root/frontend" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_sum" > "$root/frontend/node_modules/.lock-sha256"
fi
echo "[install] dependencies ready in $deps"
