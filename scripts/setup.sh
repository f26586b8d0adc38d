#!/usr/bin/env bash
# Installs what building and testing need (Debian packages, the end-to-end tests' npm
# packages and the views' bundler from their lock files) when it is missing, then builds into build/.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libsqlite3-dev sqlite3 libboost-dev nettle-dev
  libplist-dev libplist-utils libqrencode-dev libpng-dev libminizip-dev
  libjpeg62-turbo-dev libwebp-dev libgif-dev libstb-dev
  libhowardhinnant-date-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg zbar-tools chromium fonts-dejavu-core systemd procps time hyperfine
  dpkg-dev zlib1g-dev unzip util-linux binutils clang-format
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package (with npm bundled); only ask for
# Debian's when there is no node at all.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for dir in e2e packaging views; do
  if [ ! -f $dir/node_modules/.package-lock.json ] || [ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]; then
    (cd $dir && npm ci --no-audit --no-fund)
  fi
done

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
