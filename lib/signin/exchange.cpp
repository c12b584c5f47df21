#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json_decode.h"
#include "core/json_text.h"
#include "http/send.h"
#include "signin/exchange.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kUnparseable =
    "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later.";

Result<PKCEResponse> exchangeFailed(std::string description) {
    PKCEResponse record;
    record.Error = "unknown error";
    record.ErrorDescription = std::move(description);
    return {std::move(record), Error(authorizationError, "unknown error")};
}

// The provider's body template; values go in as the content of JSON strings,
// so a code holding a quotation mark cannot add members.
std::string exchangeBody(std::string_view code, std::string_view codeVerifier,
                         const Settings& settings) {
    return "{\n    \"grant_type\":\"authorization_code\",\n    \"client_id\": \"" +
           jsonEscape(settings.clientID) + "\",\n    \"code_verifier\": \"" +
           jsonEscape(codeVerifier) + "\",\n    \"code\": \"" + jsonEscape(code) +
           "\",\n    \"redirect_uri\": \"" + jsonEscape(RedirectURI) + "\"\n  }";
}

}  // namespace

Result<PKCEResponse> getToken(std::string_view code, std::string_view codeVerifier,
                              const Runtime& runtime) {
    HttpRequest request;
    request.method = "POST";
    request.url = runtime.settings.providerBaseURL + "/oauth/token";
    request.body = exchangeBody(code, codeVerifier, runtime.settings);
    request.headers.emplace_back("Content-Type", "application/json");

    const SendOutcome sent = sendToProvider(request);
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            // Ends the process from the callback server's thread; the browser
            // gets no answer.
            std::printf("%s\n", sent.text.c_str());
            std::fflush(stdout);
            std::exit(1);
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:
            return exchangeFailed("Unable to perform POST request to Auth0. Error: " + sent.text);
        case SendOutcome::Kind::BodyUnreadable:
            return exchangeFailed(std::string(kUnparseable));
        case SendOutcome::Kind::Answered:
            break;
    }

    // A decoding failure is not reported: what was decoded stays, and the
    // checks below judge the answer.
    PKCEResponse record;
    (void)decodeJson(sent.body, record);
    if (!record.Error.empty()) return {record, Error(authorizationError, record.Error)};
    if (sent.status != 200) {
        record.Error = "unknown error";
        record.ErrorDescription = std::string(kUnparseable);
        return {std::move(record), Error(authorizationError, "unknown error")};
    }
    return {std::move(record), {}};
}

}  // namespace torvexauth::internal
