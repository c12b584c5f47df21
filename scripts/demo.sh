#!/usr/bin/env bash
# The main job, end to end on this machine: builds the driver with settings
# aimed at a local stand-in identity provider, starts that provider over HTTPS,
# signs in three times with a throw-away configuration folder, then shows the
# status, takes the token for a script and signs out.
set -euo pipefail
cd "$(dirname "$0")/.."

port=18444
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

scripts/install-deps.sh build

say "Building the driver and the stand-in provider (preset demo)"
cmake --preset demo >/dev/null
if ! cmake --build --preset demo --target torvexauth_driver torvexauth-standin >"${TMPDIR:-/tmp}/torvexauth-demo-build.log" 2>&1; then
    cat "${TMPDIR:-/tmp}/torvexauth-demo-build.log"
    exit 1
fi

work=$(mktemp -d)
standin_pid=""
cleanup() {
    [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

say "Starting the stand-in provider on https://localhost:$port (device requests approved after 3 s)"
build/demo/standin/torvexauth-standin --port "$port" --https --state-dir "$work/standin" \
    --ca-file "$work/ca.pem" --auto-approve=3 >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
for _ in $(seq 100); do
    grep -q "https://" "$work/standin.out" 2>/dev/null && break
    kill -0 "$standin_pid" 2>/dev/null || { cat "$work/standin.err"; exit 1; }
    sleep 0.1
done
echo "listening: $(head -n1 "$work/standin.out")"

# The driver trusts the stand-in's authority and keeps its credentials in a
# folder of its own; with no browser named it signs in by the device flow.
export SSL_CERT_FILE=$work/ca.pem
export TORVEX_CONFIGDIR=$work/config
unset TORVEX_BROWSER TORVEX_AUTH0_HTTP_PROXY HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
driver=build/demo/driver/torvexauth
creds=$work/config/.config/torvex/credentials.db

status=0
run_driver() {
    status=0
    "$driver" || status=$?
}

show_credentials() {
    # Tokens are long: show their first characters only.
    sed -E 's/("[A-Za-z0-9_.~+\/=-]{20})[A-Za-z0-9_.~+\/=-]{12,}"/\1..."/g' "$creds"
    echo
}

say "Run 1: no credentials yet. The refresh fails, so the driver signs in by the device flow"
time_start=$(date +%s)
run_driver
echo "exit status $status, $(( $(date +%s) - time_start )) s; the credentials file now holds:"
show_credentials

say "Run 2: the credentials are fresh. The driver does nothing and prints nothing"
before=$(sha256sum "$creds")
run_driver
echo "exit status $status; file unchanged: $([ "$before" = "$(sha256sum "$creds")" ] && echo yes || echo NO)"

say "Run 3: \"updated\" set 31 minutes back. The driver refreshes the tokens"
sleep 1 # the new tokens then carry a later issue time than the first ones
old_updated=$(sed -nE 's/^    "updated": "([^"]*)".*/\1/p' "$creds")
back=$(date -d '-31 minutes' +%Y-%m-%dT%H:%M:%S%:z | sed 's/+00:00$/Z/')
sed -i "s|\"updated\": \"$old_updated\"|\"updated\": \"$back\"|" "$creds"
old_access=$(sed -nE 's/^        "access_token": "([^"]*)".*/\1/p' "$creds")
run_driver
new_access=$(sed -nE 's/^        "access_token": "([^"]*)".*/\1/p' "$creds")
echo "exit status $status; updated $back -> $(sed -nE 's/^    "updated": "([^"]*)".*/\1/p' "$creds")"
echo "access token replaced: $([ "$old_access" != "$new_access" ] && echo yes || echo NO)"
show_credentials

say "Who is signed in: torvexauth status (from the file alone, nothing sent)"
"$driver" status || status=$?

say "The access token for a script: \$(torvexauth token)"
token=$("$driver" token)
echo "captured ${#token} characters: ${token:0:20}..."

say "Signing out: torvexauth logout revokes the refresh token and removes the file"
status=0
"$driver" logout || status=$?
echo "exit status $status; credentials file present: $([ -e "$creds" ] && echo yes || echo no)"
status=0
"$driver" status || status=$?
echo "exit status $status"

say "Done; stopping the stand-in"
