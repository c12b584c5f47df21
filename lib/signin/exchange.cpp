/*
 * Trades an authorization code for tokens and turns every outcome into a PKCEResponse record
 * beside an Error. Transport failures and unusable answers become a record whose "error" is
 * kUnknownError and whose description says what happened. A NotSent outcome is the one case
 * returned as an error that ends the process. An answered request is decoded leniently and then
 * judged, first by the provider's own "error" field and then by the status.
 */
#include "signin/exchange.h"

#include <string>

#include "core/json_decode.h"
#include "http/provider_requests.h"
#include "http/send.h"

namespace torvexauth::internal {

namespace {

// Callers read the details from the record's description, because the returned Error carries only
// kUnknownError's text.
Result<PKCEResponse> exchangeFailed(std::string description) {
    PKCEResponse record;
    record.Error = std::string(kUnknownError);
    record.ErrorDescription = std::move(description);
    return {std::move(record), Error(authorizationError, std::string(kUnknownError))};
}

}  // namespace

Result<PKCEResponse> getToken(std::string_view code, std::string_view codeVerifier,
                              const Runtime& runtime) {
    const SendOutcome sent =
        sendToProvider(codeExchangeRequest(code, codeVerifier, runtime.settings));
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            // The browser gets no answer, and the flow ends the process.
            return {{}, Error::endingProcess(sent.text + "\n", 1, Stream::standardOutput)};
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:
            return exchangeFailed(std::string(kNoPOSTAnswer) + std::string(kNoPOSTAnswerDetail) +
                                  sent.text);
        case SendOutcome::Kind::BodyUnreadable:
            return exchangeFailed(std::string(kUnparseableExchange));
        case SendOutcome::Kind::Answered:
            break;
    }

    // A decoding failure is not reported: what was decoded stays, and the
    // checks below judge the answer.
    PKCEResponse record;
    (void)decodeJSON(sent.body, record);
    // The provider's own error code wins over the status: a 400 with "invalid_grant" comes back
    // with that code as the error text and with its description as sent.
    if (!record.Error.empty()) return {record, Error(authorizationError, record.Error)};
    // A non-200 answer without an "error" field, such as a 502 with an HTML body, gets the same
    // generic record as an unreadable body.
    if (sent.status != 200) {
        record.Error = std::string(kUnknownError);
        record.ErrorDescription = std::string(kUnparseableExchange);
        return {std::move(record), Error(authorizationError, std::string(kUnknownError))};
    }
    // Success rests only on status 200 and an empty "error"; whether token fields are present is
    // not checked here.
    return {std::move(record), {}};
}

}  // namespace torvexauth::internal
