#!/usr/bin/env bash
# clang-tidy with the checks in .clang-tidy over the library, the driver and
# the stand-in, two files at a time, as the dev build compiles them (its
# compile_commands.json; `cmake --preset dev` makes it). Any finding fails.
# Usage: scripts/static-analysis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
grep -o '"file": "[^"]*"' build/dev/compile_commands.json | cut -d '"' -f 4 |
    grep -E "^$PWD/(lib|driver|standin)/" |
    xargs -P 2 -n 1 clang-tidy -p build/dev --quiet 2>&1 |
    { grep -v ' warnings generated\.$' || true; }
