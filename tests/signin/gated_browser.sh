#!/bin/sh
# A browser for tests that attack the callback server: it reports that it was
# started (the server listens by then), waits until the test has its attack in
# place, then follows the provider's redirect to the callback like any other.
: > "${TORVEX_TEST_LAUNCHED:?TORVEX_TEST_LAUNCHED names the started file}"
waited=0
while [ ! -e "${TORVEX_TEST_GO:?TORVEX_TEST_GO names the go file}" ]; do
    waited=$((waited + 1))
    [ "$waited" -gt 1200 ] && exit 1
    sleep 0.05
done
exec "${TORVEX_TEST_FOLLOW:?TORVEX_TEST_FOLLOW names the redirect follower}" "$1"
