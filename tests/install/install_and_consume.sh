#!/usr/bin/env bash
# Installs the built project into a fresh prefix, then builds a small program
# against it twice: through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
compiler=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

for f in bin/torvexauth include/torvexauth/store.h share/torvexauth/html/sso_complete.html \
         share/torvexauth/html/sso_failed.html share/man/man1/torvexauth.1 \
         share/bash-completion/completions/torvexauth; do
    [ -e "$prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done

cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake-build" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

pc_dir=$(dirname "$(find "$prefix" -name torvexauth.pc | head -n1)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs torvexauth)
# shellcheck disable=SC2086
"$compiler" -std=c++20 "$source_dir/tests/install/consumer/main.cpp" -o "$work/pc-consumer" $flags
"$work/pc-consumer"
