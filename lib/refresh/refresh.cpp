#include "torvexauth/token.h"

#include <chrono>
#include <string>

#include "core/json_decode.h"
#include "core/log.h"
#include "core/process_end.h"
#include "core/time_text.h"
#include "http/provider_requests.h"
#include "http/reachability.h"
#include "http/send.h"
#include "refresh/refresh.h"
#include "store/credentials_file.h"
#include "store/store_path.h"

namespace torvexauth {

namespace internal {

namespace {

// Stored tokens younger than this are used as they are.
constexpr std::chrono::minutes kRefreshAge{30};

// Judges a provider answer that arrived whole.
Error judgeAnswer(const SendOutcome& answer, RefreshResponse& record) {
    // Problems of the body's shape are judged by what it filled: the
    // provider's numeric "expires_in" never fits the text field, and is no
    // reason to fail.
    (void)decodeJSON(answer.body, record);
    if (!record.Error.empty()) return Error(refreshError, record.ErrorDescription);
    if (answer.status != 200) return Error(refreshError, std::string(kUnparseableRefresh));
    // A 200 without tokens would blank the stored ones.
    if (record.AccessToken.empty()) return Error(refreshError, std::string(kUnparseableRefresh));
    return {};
}

// Log lines of a refresh failure go through the one logger.
Error logged(Error err) {
    logLine("Token refresh failed: " + err.text() + "\n");
    return err;
}

}  // namespace

Result<TorvexTokenFormat> refreshSSO(const Runtime& runtime, bool* refreshed) {
    if (Error unreachable = checkDomains(runtime)) return {{}, std::move(unreachable)};

    Result<std::string> named = configFilename();
    if (named.err) return {{}, std::move(named.err)};
    const std::string& path = named.value;
    CredentialsText text = readCheckedCredentials(path);
    if (text.err) {
        // A missing file is the everyday way to a first sign-in; a refused
        // place is not, and the user must see why it was passed over.
        if (text.err.refused) return {{}, logged(std::move(text.err.error))};
        return {{}, std::move(text.err.error)};
    }

    Result<TorvexTokenFormat> result;
    if (Error err = decodeCredentials(text.text, result.value)) {
        logLine("RefreshSSO: Json decode failed for file " + path + "\n");
        result.err = std::move(err);
        return result;
    }

    const Result<Instant> updated = parseRfc3339(result.value.Updated);
    if (updated.err) {
        result.err = logged(updated.err);
        return result;
    }
    // Whole minutes, the fraction dropped toward zero: a stamp ahead of the
    // clock gives a negative age and no refresh. The difference is taken in
    // the stamp's wide count, which holds any stamp's distance to the clock.
    const auto age =
        std::chrono::duration_cast<std::chrono::minutes>(runtime.now() - updated.value);
    if (age < kRefreshAge) return result;

    const Result<RefreshResponse> fresh = refreshToken(result.value.RefreshToken, runtime);
    if (fresh.err) {
        result.err = logged(fresh.err);
        return result;
    }

    // A record written without the sign-in's token answer gets one, so the
    // new tokens have a place.
    if (!result.value.Pkce) result.value.Pkce.emplace();
    result.value.Pkce->AccessToken = fresh.value.AccessToken;
    result.value.Pkce->IDToken = fresh.value.IDToken;
    result.value.Updated = formatRfc3339Local(runtime.now());
    if (refreshed != nullptr) *refreshed = true;
    StoreError written = storeCredentials(result.value);
    result.err = written.refused ? logged(std::move(written.error)) : std::move(written.error);
    return result;
}

Result<RefreshResponse> refreshToken(std::string_view refreshToken, const Runtime& runtime) {
    SendOutcome sent = sendToProvider(refreshGrantRequest(refreshToken, runtime.settings));
    Result<RefreshResponse> result;
    switch (sent.kind) {
        case SendOutcome::Kind::NotSent:
            result.err = Error(refreshError, std::move(sent.text));
            break;
        case SendOutcome::Kind::NoAnswer:
        case SendOutcome::Kind::RedirectStopped:  // no answer of the token endpoint
            result.err = Error(refreshError, std::string(kNoPOSTAnswer));
            break;
        case SendOutcome::Kind::BodyUnreadable:
            result.err = Error(refreshError, std::string(kUnparseableRefresh));
            break;
        case SendOutcome::Kind::Answered:
            result.err = judgeAnswer(sent, result.value);
            break;
    }
    return result;
}

}  // namespace internal

Result<RefreshResponse> RefreshToken(std::string_view refreshToken) {
    return internal::refreshToken(refreshToken, internal::systemRuntime());
}

Result<TorvexTokenFormat> RefreshSSO() {
    return internal::orEndProcess(internal::refreshSSO(internal::systemRuntime()));
}

}  // namespace torvexauth
