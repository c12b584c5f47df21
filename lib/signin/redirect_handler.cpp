#include "signin/redirect_handler.h"

#include "signin/exchange.h"

namespace torvexauth::internal {

Callback callbackHandler(std::string codeVerifier, const Runtime& runtime) {
    return callbackHandler(std::move(codeVerifier), runtime, PageBox(runtime.settings.pagesDir));
}

Callback callbackHandler(std::string codeVerifier, const Runtime& runtime, PageBox pages) {
    return [codeVerifier = std::move(codeVerifier), runtime, pages = std::move(pages)](
               CallbackAnswer& w, const CallbackRequest& r) -> CallbackResult {
        // The query of the request URL only: a form body is never read, so
        // the redirect cannot pick up its parameters.
        const std::string code = r.queryValue("code");
        const std::string error = r.queryValue("error");
        const std::string description = r.queryValue("error_description");

        // The provider refused the sign-in: no exchange, and no page either;
        // the browser gets an empty 200.
        if (!error.empty()) {
            PKCEResponse refused;
            refused.Error = error;
            refused.ErrorDescription = description;
            return {refused, Error(authorizationError, description)};
        }

        // The exchange runs here, on the request's thread, before any octet of
        // the answer is written.
        Result<PKCEResponse> exchanged = getToken(code, codeVerifier, runtime);
        // Ends the program: no page; the server closes the connection.
        if (exchanged.err.endsProcess()) return {std::move(exchanged.value), exchanged.err};
        Result<std::string> page =
            pages.lookup(exchanged.err ? "sso_failed.html" : "sso_complete.html");
        serveContent(w, page.err ? std::string() : std::move(page.value));
        return {std::move(exchanged.value), std::move(exchanged.err)};
    };
}

}  // namespace torvexauth::internal
