#!/bin/sh
# A browser for TORVEX_BROWSER in tests: opens the URL given as the only
# argument in headless Chromium with a fresh profile, follows the provider's
# redirect to the callback server, and writes the DOM of the page it ends on
# to the file named by TORVEX_TEST_DOM_FILE (whole, or not at all).
#
# The stand-in provider's certificate comes from a test authority that the
# browser does not know; this browser only ever talks to that local stand-in,
# so certificate errors are ignored here rather than setting up a trust store.
set -u
out="${TORVEX_TEST_DOM_FILE:?TORVEX_TEST_DOM_FILE names the DOM file}"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --ignore-certificate-errors \
    --dump-dom "$1" > "$out.part" 2> "$out.log"
echo "status=$?" >> "$out.log"
mv "$out.part" "$out"
