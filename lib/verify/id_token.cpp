#include "verify/id_token.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "http/provider_requests.h"
#include "torvexauth/jwt.h"
#include "verify/jws.h"
#include "verify/key_set.h"

namespace torvexauth::internal {

namespace {

// Sleeps `seconds`, as far as a millisecond count reaches.
void sleepSeconds(std::int64_t seconds, const Runtime& runtime) {
    constexpr std::int64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    runtime.sleep(std::chrono::milliseconds(std::min(seconds, kMostSeconds) * 1000));
}

}  // namespace

Error waitIfNeeded(std::string_view tokenString, const Runtime& runtime) {
    const TokenCheck read = parseUnverified(tokenString);
    if (read.failed()) return Error(tokenIssuedAtError);
    // An issue time beyond 64 bits of seconds is never reached: nothing to
    // wait for, and the verification refuses it.
    const std::optional<std::int64_t> iat = wholeSeconds(read.token.claims, "iat");
    if (!iat) return Error(tokenIssuedAtError);

    const std::int64_t now = clockSeconds(runtime);
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(*iat, now, &difference) || difference <= 0) return {};

    std::printf("\nYour computer's clock appears to be a bit behind.\n");
    std::printf("Issued at:  %" PRId64 "\n", *iat);
    std::printf("Now:        %" PRId64 "\n", now);
    std::printf("Difference: %" PRId64 " seconds\n\n", difference);
    std::printf("Waiting...\n\n");
    // The user should read why nothing happens before the pause, not after.
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);
    sleepSeconds(difference, runtime);
    return {};
}

namespace {

Result<PKeyPtr> lookupKey(const ParsedToken& token, const Runtime& runtime) {
    Result<std::string> pem = getPemCert(keyIDOf(token), keySetURL(runtime.settings), runtime);
    if (pem.err) return {nullptr, std::move(pem.err)};
    return rsaKeyFromPEM(pem.value);
}

// Shown when only the issue time failed: the clock went back during the wait.
void printIssuedAtLines(const nlohmann::json& claims, const Runtime& runtime) {
    const std::optional<std::int64_t> iat = wholeSeconds(claims, "iat");
    if (!iat) return;
    const std::int64_t now = clockSeconds(runtime);
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(*iat, now, &difference)) return;
    std::printf("Issued at:  %" PRId64 "\n", *iat);
    std::printf("Now:        %" PRId64 "\n", now);
    std::printf("Difference: %" PRId64 " seconds\n\n", difference);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);
}

bool isText(const nlohmann::json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The sender and the addressee (OpenID Connect Core 1.0 section 3.1.3.7,
// items 2 and 3): a token from another tenant, or minted for another client,
// must not sign the user in here even though its signature is good.
Error checkIssuerAndAudience(const nlohmann::json& claims, const Settings& settings) {
    const std::string issuer = issuerOf(settings);
    const auto iss = claims.find("iss");
    if (iss == claims.end() || !isText(*iss, issuer)) {
        return Error(tokenInvalidError, "Token has invalid issuer");
    }
    const auto aud = claims.find("aud");
    bool addressed = false;
    if (aud != claims.end()) {
        if (aud->is_array()) {
            for (const auto& entry : *aud)
                addressed = addressed || isText(entry, settings.clientID);
        } else {
            addressed = isText(*aud, settings.clientID);
        }
    }
    if (!addressed) return Error(tokenInvalidError, "Token has invalid audience");
    return {};
}

void copyText(const nlohmann::json& claims, const char* name, std::string& field) {
    const auto found = claims.find(name);
    if (found != claims.end() && found->is_string()) field = found->get<std::string>();
}

// Claims of another JSON type than expected leave their field empty.
IDToken claimsRecord(const nlohmann::json& claims, const Settings& settings) {
    IDToken record;
    copyText(claims, "email", record.Email);
    record.Iat = numberClaim(claims, "iat").value_or(0);
    record.Exp = numberClaim(claims, "exp").value_or(0);
    if (const auto verified = claims.find("email_verified");
        verified != claims.end() && verified->is_boolean()) {
        record.Email_verified = verified->get<bool>();
    }
    copyText(claims, "name", record.Name);
    copyText(claims, "aud", record.Aud);
    // A list of audiences passed the audience check, so it holds our client.
    if (const auto aud = claims.find("aud"); aud != claims.end() && aud->is_array()) {
        record.Aud = settings.clientID;
    }
    copyText(claims, "iss", record.Iss);
    copyText(claims, "sub", record.Sub);
    return record;
}

}  // namespace

Result<IDToken> parseIDToken(std::string_view tokenString, const Runtime& runtime) {
    // The wait only gives a lagging clock time to catch up; what it reports
    // is decided again by the verification.
    static_cast<void>(waitIfNeeded(tokenString, runtime));

    const KeyLookup lookup = [&runtime](const ParsedToken& token) {
        return lookupKey(token, runtime);
    };
    const TokenCheck check = verifyToken(tokenString, lookup, runtime);
    if (check.flags == kIssuedAt) {
        printIssuedAtLines(check.token.claims, runtime);
        return {{}, Error(tokenIssuedAtError, check.failureText())};
    }
    if (check.failed()) return {{}, Error(tokenInvalidError, check.failureText())};
    if (Error err = checkIssuerAndAudience(check.token.claims, runtime.settings)) {
        return {{}, std::move(err)};
    }
    return {claimsRecord(check.token.claims, runtime.settings), {}};
}

}  // namespace torvexauth::internal

namespace torvexauth {

Result<IDToken> ParseIDToken(std::string_view tokenString) {
    return internal::parseIDToken(tokenString, internal::systemRuntime());
}

}  // namespace torvexauth
