/*
 * Revokes a refresh token by sending revocationRequest through sendToProvider. Each transport
 * outcome maps to a plain Error with its own prefix. A non-200 answer becomes a message built from
 * its status plus whatever OAuth error fields its body decodes to. The FieldsOf specialization is
 * what lets decodeJSON fill RevocationError by JSON key.
 */
#include "signin/revoke.h"

#include <string>

#include "core/fields.h"
#include "core/json_decode.h"
#include "http/provider_requests.h"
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

std::string refusalText(const SendOutcome& answer) {
    RevocationError refusal;
    (void)decodeJSON(answer.body, refusal);
    // Decoding failures are ignored, so missing fields are simply left out: a 400 with
    // {"error":"invalid_token"} reads kRevocationRefused followed by "400: invalid_token", while
    // an undecodable body leaves only the status.
    std::string text = std::string(kRevocationRefused) + std::to_string(answer.status);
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
            return Error::plain(std::string(kRevocationUnreached) + sent.text);
        case SendOutcome::Kind::BodyUnreadable:
            return Error::plain(std::string(kRevocationCutShort) + sent.text);
        case SendOutcome::Kind::Answered:
            break;
    }
    // Only the status decides the result; the body of a 200 answer is never read.
    if (sent.status != 200) return Error::plain(refusalText(sent));
    return {};
}

}  // namespace torvexauth::internal
