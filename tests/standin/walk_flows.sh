#!/usr/bin/env bash
# Walks the device flow and the authorization-code flow against the stand-in
# program with plain curl, approving on its pages as a person would, then checks an ID token's signature with the
# openssl command against the certificate that the key set publishes.
# Usage: walk_flows.sh <torvexauth-standin binary>
set -euo pipefail

standin=$1
work=$(mktemp -d)
pid=
cleanup() {
    if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

client_id=0123456789abcdefABCDEF0123456789
audience=https://api.walk.example/api/v1

# Starts the stand-in in the background and sets $base once it listens.
start_standin() {
    "$standin" --port 0 --state-dir "$work/state" --ca-file "$work/ca.pem" \
        --client-id "$client_id" --audience "$audience" --scope-id https://web.walk.example \
        --interval 0 >"$work/url" 2>"$work/stderr" &
    pid=$!
    for _ in $(seq 200); do
        [[ -s $work/url ]] && break
        kill -0 "$pid" 2>/dev/null || fail "stand-in ended: $(cat "$work/stderr")"
        sleep 0.05
    done
    base=$(head -n1 "$work/url")
    [[ $base == https://localhost:* ]] || fail "no base URL printed"
}

stop_standin() {
    kill -TERM "$pid"
    wait "$pid" || fail "stand-in did not stop cleanly"
    pid=
}

b64url_decode() {
    local text
    text=$(tr -- '-_' '+/')
    while (($(printf %s "$text" | wc -c) % 4)); do text+='='; done
    printf %s "$text" | base64 -d
}

# The value of a text member in flat JSON (enough for these answers).
member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

post() { curl -sS --cacert "$work/ca.pem" -w '\n%{http_code}' -X POST "$@"; }

start_standin

# --- Device flow
device=$(post -d client_id=$client_id -d "scope=openid offline_access" \
    --data-urlencode "audience=$audience" "$base/oauth/device/code")
[[ $(tail -n1 <<<"$device") == 200 ]] || fail "device code: $device"
device_code=$(head -n1 <<<"$device" | member device_code)
[[ $(head -n1 <<<"$device" | member user_code) =~ ^[A-Z]{4}-[A-Z]{4}$ ]] || fail "user code"
[[ $(head -n1 <<<"$device" | member verification_uri) == "$base/activate" ]] ||
    fail "verification_uri"

poll() {
    post -d grant_type=urn:ietf:params:oauth:grant-type:device_code \
        -d device_code="$device_code" -d client_id=$client_id "$base/oauth/token"
}
pending=$(poll)
[[ $(tail -n1 <<<"$pending") == 403 && $pending == *'"authorization_pending"'* ]] ||
    fail "first poll: $pending"
user_code=$(head -n1 <<<"$device" | member user_code)
activated=$(post -d user_code="$user_code" -d decision=approve "$base/activate")
[[ $(tail -n1 <<<"$activated") == 200 ]] || fail "activation: $activated"
granted=$(poll)
[[ $(tail -n1 <<<"$granted") == 200 ]] || fail "poll after approval: $granted"
[[ $granted == *'"expires_in":'[0-9]* ]] || fail "expires_in is not a number"
[[ -n $(head -n1 <<<"$granted" | member refresh_token) ]] || fail "no refresh token"
again=$(poll)
[[ $(tail -n1 <<<"$again") == 403 ]] || fail "device code used twice: $again"

# --- Authorization-code flow with PKCE
verifier=$(openssl rand 32 | base64 | tr '+/' '-_' | tr -d '=\n')
challenge=$(printf %s "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' |
    tr -d '=\n')
redirect=http://localhost:9092/oauth/callback
page=$(curl -sS --cacert "$work/ca.pem" -G \
    --data-urlencode "audience=$audience" -d client_id=$client_id \
    -d code_challenge="$challenge" -d code_challenge_method=S256 \
    --data-urlencode "redirect_uri=$redirect" -d response_type=code \
    --data-urlencode "scope=email openid profile user_metadata https://web.walk.example offline_access" \
    "$base/authorize")
request_id=$(sed -n 's/.*name="request" value="\([^"]*\)".*/\1/p' <<<"$page")
[[ -n $request_id && $page == *Approve*Deny* ]] || fail "sign-in page: $page"
location=$(curl -sS --cacert "$work/ca.pem" -o /dev/null -w '%{redirect_url}' \
    -d request="$request_id" -d decision=approve "$base/authorize/decision")
[[ $location == "$redirect?code="* ]] || fail "authorize redirect: $location"
code=${location#*code=}

exchange() {
    post -H 'Content-Type: application/json' --data-binary @- "$base/oauth/token" <<EOF
{
    "grant_type":"authorization_code",
    "client_id": "$client_id",
    "code_verifier": "$1",
    "code": "$code",
    "redirect_uri": "$redirect"
  }
EOF
}
tokens=$(exchange "$verifier")
[[ $(tail -n1 <<<"$tokens") == 200 ]] || fail "code exchange: $tokens"
replay=$(exchange "$verifier")
[[ $(tail -n1 <<<"$replay") == 403 && $replay == *invalid_grant* ]] || fail "code reused"

# --- The ID token's signature, checked with openssl against "x5c"
id_token=$(head -n1 <<<"$tokens" | member id_token)
IFS=. read -r header claims signature <<<"$id_token"
kid=$(printf %s "$header" | b64url_decode | member kid)
[[ $(printf %s "$claims" | b64url_decode | member iss) == "$base/" ]] || fail "iss"
jwks=$(curl -sS --cacert "$work/ca.pem" "$base/.well-known/jwks.json")
x5c=$(sed -n "s/.*\"kid\":\"$kid\",[^}]*\"x5c\":\\[\"\\([^\"]*\\)\".*/\\1/p" <<<"$jwks")
[[ -n $x5c ]] || fail "no x5c for kid $kid in $jwks"
{
    echo '-----BEGIN CERTIFICATE-----'
    fold -w 64 <<<"$x5c"
    echo '-----END CERTIFICATE-----'
} >"$work/signer.pem"
openssl x509 -in "$work/signer.pem" -pubkey -noout >"$work/signer.pub"
printf %s "$signature" | b64url_decode >"$work/sig.bin"
printf %s "$header.$claims" >"$work/signed.txt"
openssl dgst -sha256 -verify "$work/signer.pub" -signature "$work/sig.bin" "$work/signed.txt" \
    >/dev/null || fail "signature does not verify"
printf %s "$header.${claims}x" >"$work/tampered.txt"
if openssl dgst -sha256 -verify "$work/signer.pub" -signature "$work/sig.bin" \
    "$work/tampered.txt" >/dev/null 2>&1; then
    fail "a tampered token verifies"
fi

# --- A second run with the same state folder keeps the authority and the key
cp "$work/ca.pem" "$work/ca-first.pem"
stop_standin
start_standin
cmp -s "$work/ca.pem" "$work/ca-first.pem" || fail "the authority changed"
[[ $(curl -sS --cacert "$work/ca.pem" "$base/.well-known/jwks.json") == *"\"kid\":\"$kid\""* ]] ||
    fail "the signing key changed"
stop_standin
echo "walk passed"
