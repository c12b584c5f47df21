/*
 * Mints compact JWTs: the header is built from the algorithm and the signer's kid, and time claims
 * are added to the caller's claims relative to a floored "now". Knob overrides are then merged in,
 * and the two base64url segments are signed with none, HMAC or a key from the key set. Knobs can
 * also skew the clock, drop or replace claims, and corrupt the signature to produce broken tokens
 * on purpose.
 */
#include "tokens.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace torvexauth::standin {
namespace {

// Whole seconds go out as JSON integers, as providers write them; only
// times made fractional on purpose carry a fraction.
nlohmann::json timeValue(double seconds) {
    // 1700000000.0 goes out as the integer 1700000000, while 1700000000.5 stays a floating-point
    // number.
    if (std::floor(seconds) == seconds) return static_cast<std::int64_t>(seconds);
    return seconds;
}

void put_time(nlohmann::json& claims, const char* name, const std::optional<TimeClaim>& claim,
              double base, std::optional<double> fallbackOffset) {
    // Without a knob, the claim is set only when there is a fallback offset; nbf has none, so it
    // is absent unless asked for.
    if (!claim) {
        if (fallbackOffset) claims[name] = timeValue(base + *fallbackOffset);
        return;
    }
    switch (claim->kind) {
        case TimeClaim::Kind::Absent:
            // Absent also removes a claim of that name that came in with the request's claims.
            claims.erase(name);
            break;
        case TimeClaim::Kind::At:
            claims[name] = timeValue(claim->seconds);
            break;
        case TimeClaim::Kind::FromNow:
            claims[name] = timeValue(base + claim->seconds);
            break;
    }
}

// Merges `overrides` into `target`; a null member removes the key.
void merge(nlohmann::json& target, const nlohmann::json& overrides) {
    if (!overrides.is_object()) return;
    for (const auto& [name, value] : overrides.items()) {
        if (value.is_null()) {
            target.erase(name);
        } else {
            target[name] = value;
        }
    }
}

std::string segment(const nlohmann::json& object) {
    // Invalid UTF-8 in any string is replaced instead of throwing during the dump.
    return crypto::base64URL(
        std::string_view(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::optional<crypto::Bytes> signature(const std::string& alg, const std::string& input,
                                       const TokenKnobs& knobs, KeySet& keys) {
    // "none" gives an empty signature, so the token ends in a bare dot.
    if (alg == "none") return crypto::Bytes{};
    if (alg == "HS256") return crypto::hmacSHA256(knobs.hmacSecret, input);
    EVP_PKEY* key = keys.keyFor(alg);
    // An algorithm with no matching key yields nullopt, which makes mintToken return an empty
    // string.
    if (!key) return std::nullopt;
    return crypto::sign(alg, key, input);
}

}  // namespace

double epochNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string mintToken(const MintRequest& request, const TokenKnobs& knobs, KeySet& keys) {
    nlohmann::json header = {{"alg", knobs.alg}, {"typ", "JWT"}, {"kid", keys.signer().kid}};
    // The kid comes from the signer unless a knob replaces it, omitKid removes it, and the header
    // merge can still override or null out any field.
    if (knobs.kid) header["kid"] = *knobs.kid;
    if (knobs.omitKid) header.erase("kid");
    merge(header, knobs.header);

    nlohmann::json claims = request.claims;
    // now 1700000000.7 with a -30 s offset gives base 1699999970, so iat is 1699999970 and a 3600
    // s lifetime makes exp 1700003570.
    const double base = std::floor(request.now) + knobs.clockOffsetSeconds;
    put_time(claims, "iat", knobs.iat, base, 0.0);
    put_time(claims, "exp", knobs.exp, base, request.lifetime);
    put_time(claims, "nbf", knobs.nbf, base, std::nullopt);
    // Merged after the time claims, so knob claims can override or remove iat, exp and nbf too.
    merge(claims, knobs.claims);

    const std::string input = segment(header) + "." + segment(claims);
    auto signedBytes = signature(knobs.alg, input, knobs, keys);
    if (!signedBytes) return {};
    if (knobs.corruptSignature) {
        // An empty signature first gains a zero byte so there is a byte to flip.
        if (signedBytes->empty()) signedBytes->push_back(0);
        signedBytes->front() ^= 0x01;
    }
    return input + "." + crypto::base64URL(*signedBytes);
}

}  // namespace torvexauth::standin
