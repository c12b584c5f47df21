/*
 * Grants keeps three maps: authorization codes, device requests and refresh tokens, each keyed by
 * its random token and holding the client ID and the Grant it carries. A code redeems once. A
 * device request moves from pending to approved or denied through decideDevice, and then to used
 * on a successful poll. Refresh tokens stay valid until revoked. The redeem methods return
 * Redeemed, built from either a Grant or an OAuthError. Grants has no lock of its own, so callers
 * hold state.mutex. It also provides the PKCE checks and user code normalization used on the way
 * in.
 */
#include "grants.h"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include "crypto.h"

namespace torvexauth::standin {
namespace {

OAuthError invalidGrant(const std::string& description) {
    // invalid_grant answers use status 403.
    return {403, "invalid_grant", description};
}

// User codes avoid vowels (no words) and look-alike letters.
std::string randomUserCode() {
    // The 20 letters are indexed by each random octet modulo 20: octet 45 → 45 % 20 = 5 → 'H'. The
    // result looks like "XXXX-XXXX".
    static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
    unsigned char raw[8];
    // An empty code signals that the random generator failed.
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += kLetters[raw[i] % (sizeof kLetters - 1)];
    }
    return code;
}

bool isBase64URLChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

bool isCodeChallenge(const std::string& text) {
    // 43 characters is the unpadded base64url length of a 32-octet SHA-256 digest.
    return text.size() == 43 && std::all_of(text.begin(), text.end(), isBase64URLChar);
}

bool pkceMatches(const std::string& verifier, const std::string& challenge) {
    // RFC 7636 section 4.1: 43 to 128 characters of [A-Za-z0-9-._~].
    const bool verifierOk = verifier.size() >= 43 && verifier.size() <= 128 &&
                            std::all_of(verifier.begin(), verifier.end(), [](char c) {
                                return isBase64URLChar(c) || c == '.' || c == '~';
                            });
    // Only the S256 method: the challenge must equal base64url(SHA-256(verifier)).
    return verifierOk && crypto::base64URL(crypto::sha256(verifier)) == challenge;
}

std::string normalizeUserCode(const std::string& text) {
    std::string code;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // Letters and digits are kept and upper-cased, so "bcdf ghjk" → "BCDFGHJK" → "BCDF-GHJK".
    // Other lengths come back without a dash and match no issued code.
    return code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code;
}

std::string Grants::issueCode(CodeRequest request, Clock::time_point now) {
    std::string code = crypto::randomToken(24);
    codes_[code] = IssuedCode{std::move(request), now, false};
    return code;
}

Redeemed Grants::redeemCode(const std::string& code, const std::string& clientID,
                            const std::string& verifier, const std::string& redirectURI,
                            std::chrono::seconds codeLifetime, Clock::time_point now) {
    auto found = codes_.find(code);
    if (found == codes_.end()) return invalidGrant("Invalid authorization code");
    IssuedCode& issued = found->second;
    // A used code gets the same message as an unknown one.
    if (issued.used) return invalidGrant("Invalid authorization code");
    // Any attempt spends the code, as a stolen code must not be retried.
    issued.used = true;
    // The age is checked after the code is spent. An age exactly equal to the lifetime still
    // passes, since the test is strictly greater.
    if (now - issued.issued > codeLifetime) return invalidGrant("Authorization code expired");
    if (issued.request.clientID != clientID) return invalidGrant("Invalid authorization code");
    if (issued.request.redirectURI != redirectURI) {
        return invalidGrant("Redirect URI mismatch");
    }
    if (!pkceMatches(verifier, issued.request.codeChallenge)) {
        return invalidGrant("Failed to verify code verifier");
    }
    return issued.request.grant;
}

DeviceCodes Grants::startDevice(const std::string& clientID, Grant grant, Clock::time_point now) {
    DeviceCodes codes{crypto::randomToken(24), randomUserCode()};
    DeviceRequest request;
    request.clientID = clientID;
    request.userCode = codes.userCode;
    request.grant = std::move(grant);
    request.issued = now;
    devices_[codes.deviceCode] = std::move(request);
    return codes;
}

Redeemed Grants::pollDevice(const std::string& deviceCode, const std::string& clientID,
                            const DeviceRules& rules, bool checkSlowDown,
                            std::optional<std::chrono::milliseconds> autoApprove,
                            Clock::time_point now) {
    auto found = devices_.find(deviceCode);
    // A device code from another client is reported like an unknown one.
    if (found == devices_.end() || found->second.clientID != clientID) {
        return invalidGrant("Invalid or expired device code.");
    }
    DeviceRequest& request = found->second;
    // Polls are counted before any check, so rejected polls count too.
    ++request.polls;
    if (request.state == DeviceState::Used) return invalidGrant("Invalid or expired device code.");
    // A request expires once its age reaches the lifetime, even if it was approved.
    if (now - request.issued >= rules.lifetime) {
        return OAuthError{403, "expired_token", "The device code has expired."};
    }
    if (request.state == DeviceState::Denied) {
        return OAuthError{403, "access_denied",
                          "User cancelled the confirmation prompt or consent page."};
    }
    // lastPoll moves on every poll that gets this far, including slow_down ones. With a 5 s
    // interval, a poll 3 s after the last gets slow_down and raises the extra time to 5 s, so the
    // next poll must come 10 s after this one.
    const auto previous = request.lastPoll;
    request.lastPoll = now;
    if (checkSlowDown && previous && now - *previous < rules.interval + request.extraInterval) {
        // RFC 8628 section 3.5: the interval grows by 5 seconds for this
        // and all later polls.
        request.extraInterval += std::chrono::seconds{5};
        return OAuthError{429, "slow_down", "You are polling faster than allowed."};
    }
    // Auto-approval applies only to pending requests, once the given time has passed since issue.
    if (request.state == DeviceState::Pending && autoApprove &&
        now - request.issued >= *autoApprove) {
        request.state = DeviceState::Approved;
    }
    if (request.state == DeviceState::Pending) {
        return OAuthError{403, "authorization_pending", "User has yet to authorize device code."};
    }
    // An approved request becomes used, so its grant is handed out once.
    request.state = DeviceState::Used;
    return request.grant;
}

bool Grants::decideDevice(const std::string& userCode, bool approve) {
    const std::string wanted = normalizeUserCode(userCode);
    // A linear scan; the first pending request with this code is decided.
    for (auto& [deviceCode, request] : devices_) {
        if (request.userCode == wanted && request.state == DeviceState::Pending) {
            request.state = approve ? DeviceState::Approved : DeviceState::Denied;
            return true;
        }
    }
    return false;
}

std::vector<DeviceRequestInfo> Grants::deviceRequests() const {
    // The names are indexed by the DeviceState value.
    static constexpr const char* kStateNames[] = {"pending", "approved", "denied", "used"};
    std::vector<DeviceRequestInfo> infos;
    for (const auto& [deviceCode, request] : devices_) {
        infos.push_back({deviceCode, request.userCode, kStateNames[static_cast<int>(request.state)],
                         request.polls});
    }
    return infos;
}

std::string Grants::issueRefreshToken(const std::string& clientID, Grant grant) {
    // The token is "v1." followed by 64 base64url characters from 48 random octets.
    std::string token = "v1." + crypto::randomToken(48);
    refreshTokens_[token] = RefreshGrant{clientID, std::move(grant)};
    return token;
}

// Redeeming leaves the refresh token in place, so it can be used again.
Redeemed Grants::redeemRefreshToken(const std::string& token, const std::string& clientID) const {
    auto found = refreshTokens_.find(token);
    if (found == refreshTokens_.end() || found->second.clientID != clientID) {
        return invalidGrant("Unknown or invalid refresh token.");
    }
    return found->second.grant;
}

void Grants::revokeRefreshTokens() {
    // Drops the tokens of every client at once.
    refreshTokens_.clear();
}

std::optional<OAuthError> Grants::revokeRefreshToken(const std::string& token,
                                                     const std::string& clientID) {
    auto found = refreshTokens_.find(token);
    // An unknown token is not an error, as RFC 7009 has the server answer success for it.
    if (found == refreshTokens_.end()) return std::nullopt;
    // Section 2.1: the token must have been issued to the client asking.
    if (found->second.clientID != clientID) {
        return OAuthError{400, "invalid_grant", "The token was issued to another client."};
    }
    refreshTokens_.erase(found);
    return std::nullopt;
}

}  // namespace torvexauth::standin
