#include "signin/revoke.h"

#include <string>

#include "core/fields.h"
#include "core/json_decode.h"
#include "http/form.h"
#include "http/send.h"

namespace torvexauth::internal {

namespace {

// The OAuth error fields of a refusal (RFC 6749, section 5.2).
struct RevocationError {
    std::string Error;             // "error"
    std::string ErrorDescription;  // "error_description"
};

}  // namespace

template <>
struct FieldsOf<RevocationError> {
    static constexpr auto list = std::tuple{
        field("error", &RevocationError::Error),
        field("error_description", &RevocationError::ErrorDescription),
    };
};

namespace {

HttpRequest revocationRequest(std::string_view refreshToken, const Settings& settings) {
    HttpRequest request;
    request.method = "POST";
    request.url = settings.providerBaseURL + "/oauth/revoke";
    // RFC 7009, section 2.1: form encoding; a public client names itself.
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Connection", "close");
    request.body =
        formEncode({{"client_id", settings.clientID}, {"token", std::string(refreshToken)}});
    return request;
}

std::string refusalText(const SendOutcome& answer) {
    RevocationError refusal;
    (void)decodeJson(answer.body, refusal);
    std::string text = "the provider refused with status " + std::to_string(answer.status);
    if (!refusal.Error.empty()) text += ": " + refusal.Error;
    if (!refusal.ErrorDescription.empty()) text += " (" + refusal.ErrorDescription + ")";
    return text;
}

}  // namespace

Error revokeRefreshToken(std::string_view refreshToken, const Runtime& runtime) {
    const SendOutcome sent = sendToProvider(revocationRequest(refreshToken, runtime.settings));
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            return Error::plain(sent.text);
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:
            return Error::plain("the provider could not be reached: " + sent.text);
        case SendOutcome::Kind::BodyUnreadable:
            return Error::plain("the provider's answer was cut short: " + sent.text);
        case SendOutcome::Kind::Answered:
            break;
    }
    if (sent.status != 200) return Error::plain(refusalText(sent));
    return {};
}

}  // namespace torvexauth::internal
