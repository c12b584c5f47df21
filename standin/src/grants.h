// What the provider remembers between requests: authorization codes, device
// authorization requests and refresh tokens, and the rules for redeeming them.
// Time is passed in, so the rules are easy to drive. Not locked: the provider
// guards it with its own mutex.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "standin/provider.h"

namespace torvexauth::standin {

using Clock = std::chrono::steady_clock;

// What issued tokens are for.
struct Grant {
    std::string scope;
    std::string audience;
};

// An OAuth error answer: {"error", "error_description"} with its status.
struct OAuthError {
    int status = 400;
    std::string error;
    std::string description;
};

using Redeemed = std::variant<Grant, OAuthError>;

struct CodeRequest {
    std::string client_id;
    std::string redirect_uri;
    std::string code_challenge;  // S256
    Grant grant;
};

struct DeviceCodes {
    std::string device_code;
    std::string user_code;
};

struct DeviceRules {
    std::chrono::seconds lifetime{900};
    std::chrono::seconds interval{5};
};

// RFC 7636 S256: base64url(SHA-256(verifier)) equals the challenge.
bool pkce_matches(const std::string& verifier, const std::string& challenge);
bool is_code_challenge(const std::string& text);  // 43 base64url characters

class Grants {
  public:
    std::string issue_code(CodeRequest request, Clock::time_point now);
    Redeemed redeem_code(const std::string& code, const std::string& client_id,
                         const std::string& verifier, const std::string& redirect_uri,
                         std::chrono::seconds code_lifetime, Clock::time_point now);

    DeviceCodes start_device(const std::string& client_id, Grant grant, Clock::time_point now);
    // `auto_approve`: approve a pending request once this long has passed
    // since it was made.
    Redeemed poll_device(const std::string& device_code, const std::string& client_id,
                         const DeviceRules& rules, bool check_slow_down,
                         std::optional<std::chrono::milliseconds> auto_approve,
                         Clock::time_point now);
    bool decide_device(const std::string& user_code, bool approve);
    std::vector<DeviceRequestInfo> device_requests() const;

    std::string issue_refresh_token(const std::string& client_id, Grant grant);
    Redeemed redeem_refresh_token(const std::string& token, const std::string& client_id) const;
    void revoke_refresh_tokens();
    // RFC 7009: a token of this client is revoked; an unknown one is no error
    // (the client's goal, a token that no longer works, holds either way).
    std::optional<OAuthError> revoke_refresh_token(const std::string& token,
                                                   const std::string& client_id);

  private:
    struct IssuedCode {
        CodeRequest request;
        Clock::time_point issued;
        bool used = false;
    };
    enum class DeviceState { Pending, Approved, Denied, Used };
    struct DeviceRequest {
        std::string client_id;
        std::string user_code;
        Grant grant;
        Clock::time_point issued;
        std::optional<Clock::time_point> last_poll;
        std::chrono::seconds extra_interval{0};  // grows by 5 s per slow_down
        DeviceState state = DeviceState::Pending;
        int polls = 0;
    };
    struct RefreshGrant {
        std::string client_id;
        Grant grant;
    };

    std::map<std::string, IssuedCode> codes_;
    std::map<std::string, DeviceRequest> devices_;  // by device code
    std::map<std::string, RefreshGrant> refresh_tokens_;
};

// "ABCD-EFGH" and "abcdefgh" name the same user code.
std::string normalize_user_code(const std::string& text);

}  // namespace torvexauth::standin
