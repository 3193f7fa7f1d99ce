#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the program and the tests need.
# Idempotent: only what is missing is installed. Works as root and through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev libpugixml-dev
  zlib1g-dev libzip-dev libdeflate-dev libssl-dev libcurl4-openssl-dev
  qt6-base-dev qt6-webengine-dev xvfb xauth fonts-dejavu-core libgl1-mesa-dri libglx-mesa0
  sqlite3 goaccess python3-botocore
  swift swift-proxy swift-account swift-container swift-object memcached
  iso-codes geoip-database libgeoip-dev xdg-utils
  nodejs npm chromium
  clickhouse-server clickhouse-client
  git python3 clang clang-tidy clang-format libclang-rt-14-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine that already has a working node and npm (not from Debian) keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages pinned by package-lock.json; reinstalled only when the lock changed.
if [[ -f package-lock.json ]]; then
  stamp=node_modules/.lock-stamp
  sum=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || "$(cat "$stamp")" != "$sum" ]]; then
    echo "install-deps: npm ci" >&2
    npm ci --no-audit --no-fund --loglevel=error
    echo "$sum" > "$stamp"
  fi
fi
