#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Usage: scripts/install-deps.sh [build|test|bench]
set -euo pipefail

build_packages=(
    cmake g++ make pkg-config git ca-certificates curl openssl
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev liburiparser-dev
    libgtest-dev libgmock-dev
)
test_packages=(
    tinyproxy microsocks chromium clang libclang-rt-14-dev clang-format clang-tidy util-linux procps
    groff-base man-db bash-completion
)

packages=("${build_packages[@]}")
case "${1:-build}" in
    test) packages+=("${test_packages[@]}") ;;
    bench) packages+=(libbenchmark-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
