#include "signin/device_flow.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/json_decode.h"
#include "core/terminal_text.h"
#include "http/provider_requests.h"
#include "http/send.h"
#include "signin/status_line.h"

namespace torvexauth::internal {

namespace {

constexpr std::chrono::milliseconds kFirstPause{5000};

// The outcome of one step of the flow: a value, or the message with which the
// process is to end.
template <class T>
struct Step {
    T value{};
    std::optional<std::string> failure;
};

Result<PKCEResponse> endWith(const std::string& message) {
    // Messages carry provider text: descriptions, bodies.
    return {{}, Error::endingProcess(terminalSafe(message), 1, Stream::standardOutput)};
}

// Sends through the provider client chosen right now, and reads the answer.
Step<SendOutcome> send(const HTTPRequest& request) {
    SendOutcome sent = sendToProvider(request);
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            return {{}, sent.text + "\n"};
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:
            return {{}, std::string(kNoDevicePOSTAnswer) + sent.text + ".\n"};
        case SendOutcome::Kind::BodyUnreadable:
            return {{}, std::string(kDeviceAnswerUnreadable) + sent.text + "\n\n"};
        case SendOutcome::Kind::Answered:
            break;
    }
    return {std::move(sent), std::nullopt};
}

std::string undecodable(const Error& err, const std::string& body) {
    return std::string(kDeviceAnswerUndecodable) + err.text() + "\n" + body + "\n";
}

Step<DeviceCodeResponse> requestDeviceCode(std::string_view audience, const Settings& settings) {
    Step<SendOutcome> answer = send(deviceCodeRequest(audience, settings));
    if (answer.failure) return {{}, answer.failure};
    if (answer.value.status != 200) return {{}, std::string(kUnparseableDevice)};
    DeviceCodeResponse code;
    if (Error err = decodeJSON(answer.value.body, code)) {
        return {{}, undecodable(err, answer.value.body)};
    }
    // Without these there is nothing to show the user or to poll with.
    for (const auto& [name, value] :
         {std::pair{"device_code", &code.DeviceCode}, std::pair{"user_code", &code.UserCode},
          std::pair{"verification_uri", &code.VerificationUri}}) {
        if (value->empty()) {
            return {{}, std::string(kDeviceCodeFieldMissing) + name + "\".\n"};
        }
    }
    return {std::move(code), std::nullopt};
}

// The message for a poll answer that ends the flow.
std::string pollFailure(const PKCEResponse& answer) {
    const auto described = [&](std::string_view opening) {
        return std::string(opening) + answer.ErrorDescription + "\n";
    };
    if (answer.Error == "access_denied") return described(kAccessDenied);
    if (answer.Error == "expired_token") return std::string(kTokenExpired);
    if (answer.Error == "invalid_grant") return described(kInvalidGrant);
    return described(kUnknownPollError);
}

Step<PKCEResponse> pollForToken(const std::string& deviceCode, const Runtime& runtime) {
    // Shown while the user approves elsewhere; erased before anything else is
    // written, whichever way the polling ends.
    StatusLine waiting;
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        Step<SendOutcome> answer = send(deviceTokenRequest(deviceCode, runtime.settings));
        if (answer.failure) return {{}, answer.failure};

        // A fresh record per answer: nothing of an earlier "pending" answer
        // may linger into the next judgement or into the returned tokens.
        PKCEResponse token;
        if (Error err = decodeJSON(answer.value.body, token)) {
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

Result<PKCEResponse> deviceAuth(std::string_view audience, const Runtime& runtime) {
    Step<DeviceCodeResponse> code = requestDeviceCode(audience, runtime.settings);
    if (code.failure) return endWith(*code.failure);

    std::printf(
        "Please visit following URL from any device: \n%s\n\nAnd enter following "
        "user_code: \n%s\n",
        terminalSafe(code.value.VerificationUri).c_str(),
        terminalSafe(code.value.UserCode).c_str());
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);

    Step<PKCEResponse> token = pollForToken(code.value.DeviceCode, runtime);
    if (token.failure) return endWith(*token.failure);
    return {std::move(token.value), {}};
}

}  // namespace torvexauth::internal
