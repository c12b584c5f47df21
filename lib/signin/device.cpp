#include "signin/device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/json_decode.h"
#include "core/terminal_text.h"
#include "http/form.h"
#include "http/send.h"
#include "signin/status_line.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::chrono::milliseconds kFirstPause{5000};

// The outcome of one step of the flow: a value, or the message with which the
// process is to end.
template <class T>
struct Step {
    T value{};
    std::optional<std::string> failure;
};

[[noreturn]] void endWith(const std::string& message) {
    // Messages carry provider text: descriptions, bodies.
    std::fputs(terminalSafe(message).c_str(), stdout);
    std::fflush(stdout);
    std::exit(1);
}

HttpRequest formPost(const Settings& settings, std::string_view path, FormFields fields) {
    HttpRequest request;
    request.method = "POST";
    request.url = settings.providerBaseURL + std::string(path);
    request.headers.emplace_back("Content-Type", std::string(kFormType));
    request.body = formEncode(std::move(fields));
    return request;
}

// Sends through the provider client chosen right now, and reads the answer.
Step<SendOutcome> send(const HttpRequest& request) {
    SendOutcome sent = sendToProvider(request);
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            return {{}, sent.text + "\n"};
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:
            return {{}, "Unable to construct POST request for Auth0 device: " + sent.text + ".\n"};
        case SendOutcome::Kind::BodyUnreadable:
            return {{}, "Auth0 request failed, error: " + sent.text + "\n\n"};
        case SendOutcome::Kind::Answered:
            break;
    }
    return {std::move(sent), std::nullopt};
}

std::string undecodable(const Error& err, const std::string& body) {
    return "Error unmarshalling data, error: " + err.text() + "\n" + body + "\n";
}

Step<DeviceCodeResponse> requestDeviceCode(std::string_view audience, const Settings& settings) {
    HttpRequest request = formPost(settings, "/oauth/device/code",
                                   {{"client_id", settings.clientID},
                                    {"scope", "email openid profile user_metadata " +
                                                  settings.scopeAPIIdentifier + " offline_access"},
                                    {"audience", std::string(audience)}});
    // This connection is not reused: the polls may go through another client.
    request.headers.emplace_back("Connection", "close");

    Step<SendOutcome> answer = send(request);
    if (answer.failure) return {{}, answer.failure};
    if (answer.value.status != 200) {
        return {{},
                "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try "
                "again later.\n"};
    }
    DeviceCodeResponse code;
    if (Error err = decodeJson(answer.value.body, code)) {
        return {{}, undecodable(err, answer.value.body)};
    }
    // Without these there is nothing to show the user or to poll with.
    for (const auto& [name, value] :
         {std::pair{"device_code", &code.DeviceCode}, std::pair{"user_code", &code.UserCode},
          std::pair{"verification_uri", &code.VerificationUri}}) {
        if (value->empty()) {
            return {{},
                    "The device code answer from Auth0 has no \"" + std::string(name) + "\".\n"};
        }
    }
    return {std::move(code), std::nullopt};
}

// The message for a poll answer that ends the flow.
std::string pollFailure(const PKCEResponse& answer) {
    if (answer.Error == "access_denied") return "Access denied: " + answer.ErrorDescription + "\n";
    if (answer.Error == "expired_token") return "Token expired, please reinitiate the flow\n";
    if (answer.Error == "invalid_grant") return "Invalid grant: " + answer.ErrorDescription + "\n";
    return "Unknown Error: " + answer.ErrorDescription + "\n";
}

Step<PKCEResponse> pollForToken(const std::string& deviceCode, const Runtime& runtime) {
    // Shown while the user approves elsewhere; erased before anything else is
    // written, whichever way the polling ends.
    StatusLine waiting;
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        Step<SendOutcome> answer =
            send(formPost(runtime.settings, "/oauth/token",
                          {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                           {"device_code", deviceCode},
                           {"client_id", runtime.settings.clientID}}));
        if (answer.failure) return {{}, answer.failure};

        // A fresh record per answer: nothing of an earlier "pending" answer
        // may linger into the next judgement or into the returned tokens.
        PKCEResponse token;
        if (Error err = decodeJson(answer.value.body, token)) {
            return {{}, undecodable(err, answer.value.body)};
        }
        if (answer.value.status == 200) return {std::move(token), std::nullopt};

        if (token.Error == "slow_down")
            pause *= 2;  // for every later poll too
        else if (token.Error != "authorization_pending")
            return {{}, pollFailure(token)};
        runtime.sleep(pause);
    }
}

}  // namespace

Result<PKCEResponse> deviceAuth(std::string_view audience) {
    return deviceAuth(audience, systemRuntime());
}

Result<PKCEResponse> deviceAuth(std::string_view audience, const Runtime& runtime) {
    Step<DeviceCodeResponse> code = requestDeviceCode(audience, runtime.settings);
    if (code.failure) endWith(*code.failure);

    std::printf(
        "Please visit following URL from any device: \n%s\n\nAnd enter following "
        "user_code: \n%s\n",
        terminalSafe(code.value.VerificationUri).c_str(),
        terminalSafe(code.value.UserCode).c_str());
    std::fflush(stdout);

    Step<PKCEResponse> token = pollForToken(code.value.DeviceCode, runtime);
    if (token.failure) endWith(*token.failure);
    return {std::move(token.value), {}};
}

}  // namespace torvexauth::internal
