#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the project needs to build and test.
# Idempotent: packages already present are left alone and nothing is fetched.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache clang libclang-rt-14-dev
  zlib1g-dev libdeflate-dev libjsoncpp-dev libssl-dev libcurl4-openssl-dev libgmp-dev libtinyxml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl ca-certificates python3
  r-base-core r-base-dev r-cran-rcpp r-cran-tinytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
