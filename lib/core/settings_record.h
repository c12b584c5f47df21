// The provider and product settings as one value, carried in the Runtime.
// Its default value is the compiled-in settings, and the public operations
// use nothing else: no environment variable or ".env" entry can redirect a
// token. Internal variants read the settings from the Runtime they are
// given, so that tests can aim them at a provider of their own.
#pragma once

#include <string>

#include "core/settings.h"

namespace torvexauth::internal {

struct Settings {
    // Scheme and host of the provider tenant, without a trailing "/".
    std::string providerBaseURL{ProviderBaseURL};
    std::string clientID{ClientID};
    // The audience that an interactive sign-in asks for.
    std::string apiAudience{ApiAudience};
    // The product API's identifier inside the scope list.
    std::string scopeAPIIdentifier{ScopeApiIdentifier};
    std::string productSiteURL{ProductSiteURL};
    std::string connectivityProbeURL{ConnectivityProbeURL};
    // The names written in the reachability messages.
    std::string providerDomainName{ProviderDomainName};
    std::string productDomainName{ProductDomainName};
    // The folder of the callback server's pages.
    std::string pagesDir{HtmlDir};
};

}  // namespace torvexauth::internal
