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
    std::string clientID;
    std::string redirectURI;
    std::string codeChallenge;  // S256
    Grant grant;
};

struct DeviceCodes {
    std::string deviceCode;
    std::string userCode;
};

struct DeviceRules {
    std::chrono::seconds lifetime{900};
    std::chrono::seconds interval{5};
};

// RFC 7636 S256: base64url(SHA-256(verifier)) equals the challenge.
bool pkceMatches(const std::string& verifier, const std::string& challenge);
bool isCodeChallenge(const std::string& text);  // 43 base64url characters

class Grants {
  public:
    std::string issueCode(CodeRequest request, Clock::time_point now);
    Redeemed redeemCode(const std::string& code, const std::string& clientID,
                        const std::string& verifier, const std::string& redirectURI,
                        std::chrono::seconds codeLifetime, Clock::time_point now);

    DeviceCodes startDevice(const std::string& clientID, Grant grant, Clock::time_point now);
    // `autoApprove`: approve a pending request once this long has passed
    // since it was made.
    Redeemed pollDevice(const std::string& deviceCode, const std::string& clientID,
                        const DeviceRules& rules, bool checkSlowDown,
                        std::optional<std::chrono::milliseconds> autoApprove,
                        Clock::time_point now);
    bool decideDevice(const std::string& userCode, bool approve);
    std::vector<DeviceRequestInfo> deviceRequests() const;

    std::string issueRefreshToken(const std::string& clientID, Grant grant);
    Redeemed redeemRefreshToken(const std::string& token, const std::string& clientID) const;
    void revokeRefreshTokens();
    // RFC 7009: a token of this client is revoked; an unknown one is no error
    // (the client's goal, a token that no longer works, holds either way).
    std::optional<OAuthError> revokeRefreshToken(const std::string& token,
                                                 const std::string& clientID);

  private:
    struct IssuedCode {
        CodeRequest request;
        Clock::time_point issued;
        bool used = false;
    };
    enum class DeviceState { Pending, Approved, Denied, Used };
    struct DeviceRequest {
        std::string clientID;
        std::string userCode;
        Grant grant;
        Clock::time_point issued;
        std::optional<Clock::time_point> lastPoll;
        std::chrono::seconds extraInterval{0};  // grows by 5 s per slow_down
        DeviceState state = DeviceState::Pending;
        int polls = 0;
    };
    struct RefreshGrant {
        std::string clientID;
        Grant grant;
    };

    std::map<std::string, IssuedCode> codes_;
    std::map<std::string, DeviceRequest> devices_;  // by device code
    std::map<std::string, RefreshGrant> refreshTokens_;
};

// "ABCD-EFGH" and "abcdefgh" name the same user code.
std::string normalizeUserCode(const std::string& text);

}  // namespace torvexauth::standin
