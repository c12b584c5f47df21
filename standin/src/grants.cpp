#include "grants.h"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include "crypto.h"

namespace torvexauth::standin {
namespace {

OAuthError invalid_grant(const std::string& description) {
    return {403, "invalid_grant", description};
}

// User codes avoid vowels (no words) and look-alike letters.
std::string random_user_code() {
    static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += kLetters[raw[i] % (sizeof kLetters - 1)];
    }
    return code;
}

bool is_base64url_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

bool is_code_challenge(const std::string& text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

bool pkce_matches(const std::string& verifier, const std::string& challenge) {
    // RFC 7636 section 4.1: 43 to 128 characters of [A-Za-z0-9-._~].
    const bool verifier_ok = verifier.size() >= 43 && verifier.size() <= 128 &&
                             std::all_of(verifier.begin(), verifier.end(), [](char c) {
                                 return is_base64url_char(c) || c == '.' || c == '~';
                             });
    return verifier_ok && crypto::base64url(crypto::sha256(verifier)) == challenge;
}

std::string normalize_user_code(const std::string& text) {
    std::string code;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code;
}

std::string Grants::issue_code(CodeRequest request, Clock::time_point now) {
    std::string code = crypto::random_token(24);
    codes_[code] = IssuedCode{std::move(request), now, false};
    return code;
}

Redeemed Grants::redeem_code(const std::string& code, const std::string& client_id,
                             const std::string& verifier, const std::string& redirect_uri,
                             std::chrono::seconds code_lifetime, Clock::time_point now) {
    auto found = codes_.find(code);
    if (found == codes_.end()) return invalid_grant("Invalid authorization code");
    IssuedCode& issued = found->second;
    if (issued.used) return invalid_grant("Invalid authorization code");
    // Any attempt spends the code, as a stolen code must not be retried.
    issued.used = true;
    if (now - issued.issued > code_lifetime) return invalid_grant("Authorization code expired");
    if (issued.request.client_id != client_id) return invalid_grant("Invalid authorization code");
    if (issued.request.redirect_uri != redirect_uri) {
        return invalid_grant("Redirect URI mismatch");
    }
    if (!pkce_matches(verifier, issued.request.code_challenge)) {
        return invalid_grant("Failed to verify code verifier");
    }
    return issued.request.grant;
}

DeviceCodes Grants::start_device(const std::string& client_id, Grant grant, Clock::time_point now) {
    DeviceCodes codes{crypto::random_token(24), random_user_code()};
    DeviceRequest request;
    request.client_id = client_id;
    request.user_code = codes.user_code;
    request.grant = std::move(grant);
    request.issued = now;
    devices_[codes.device_code] = std::move(request);
    return codes;
}

Redeemed Grants::poll_device(const std::string& device_code, const std::string& client_id,
                             const DeviceRules& rules, bool check_slow_down,
                             std::optional<std::chrono::milliseconds> auto_approve,
                             Clock::time_point now) {
    auto found = devices_.find(device_code);
    if (found == devices_.end() || found->second.client_id != client_id) {
        return invalid_grant("Invalid or expired device code.");
    }
    DeviceRequest& request = found->second;
    ++request.polls;
    if (request.state == DeviceState::Used) return invalid_grant("Invalid or expired device code.");
    if (now - request.issued >= rules.lifetime) {
        return OAuthError{403, "expired_token", "The device code has expired."};
    }
    if (request.state == DeviceState::Denied) {
        return OAuthError{403, "access_denied",
                          "User cancelled the confirmation prompt or consent page."};
    }
    const auto previous = request.last_poll;
    request.last_poll = now;
    if (check_slow_down && previous && now - *previous < rules.interval + request.extra_interval) {
        // RFC 8628 section 3.5: the interval grows by 5 seconds for this
        // and all later polls.
        request.extra_interval += std::chrono::seconds{5};
        return OAuthError{429, "slow_down", "You are polling faster than allowed."};
    }
    if (request.state == DeviceState::Pending && auto_approve &&
        now - request.issued >= *auto_approve) {
        request.state = DeviceState::Approved;
    }
    if (request.state == DeviceState::Pending) {
        return OAuthError{403, "authorization_pending", "User has yet to authorize device code."};
    }
    request.state = DeviceState::Used;
    return request.grant;
}

bool Grants::decide_device(const std::string& user_code, bool approve) {
    const std::string wanted = normalize_user_code(user_code);
    for (auto& [device_code, request] : devices_) {
        if (request.user_code == wanted && request.state == DeviceState::Pending) {
            request.state = approve ? DeviceState::Approved : DeviceState::Denied;
            return true;
        }
    }
    return false;
}

std::vector<DeviceRequestInfo> Grants::device_requests() const {
    static constexpr const char* kStateNames[] = {"pending", "approved", "denied", "used"};
    std::vector<DeviceRequestInfo> infos;
    for (const auto& [device_code, request] : devices_) {
        infos.push_back({device_code, request.user_code,
                         kStateNames[static_cast<int>(request.state)], request.polls});
    }
    return infos;
}

std::string Grants::issue_refresh_token(const std::string& client_id, Grant grant) {
    std::string token = "v1." + crypto::random_token(48);
    refresh_tokens_[token] = RefreshGrant{client_id, std::move(grant)};
    return token;
}

Redeemed Grants::redeem_refresh_token(const std::string& token,
                                      const std::string& client_id) const {
    auto found = refresh_tokens_.find(token);
    if (found == refresh_tokens_.end() || found->second.client_id != client_id) {
        return invalid_grant("Unknown or invalid refresh token.");
    }
    return found->second.grant;
}

void Grants::revoke_refresh_tokens() {
    refresh_tokens_.clear();
}

std::optional<OAuthError> Grants::revoke_refresh_token(const std::string& token,
                                                       const std::string& client_id) {
    auto found = refresh_tokens_.find(token);
    if (found == refresh_tokens_.end()) return std::nullopt;
    // Section 2.1: the token must have been issued to the client asking.
    if (found->second.client_id != client_id) {
        return OAuthError{400, "invalid_grant", "The token was issued to another client."};
    }
    refresh_tokens_.erase(found);
    return std::nullopt;
}

}  // namespace torvexauth::standin
