#include "http/provider_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_namespace.h"

namespace torvexauth::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Settings unlike the compiled-in ones, so that a builder that reads a
// compiled-in value instead of its settings shows.
Settings otherProvider() {
    Settings settings;
    settings.providerBaseURL = "https://idp.example:8443";
    settings.clientID = "Other0123456789abcdefABCDEF01234";
    settings.scopeAPIIdentifier = "https://product.example";
    return settings;
}

const Headers kJSON = {{"Content-Type", "application/json"}};
const Headers kJSONClosed = {{"Content-Type", "application/json"}, {"Connection", "close"}};
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
const Headers kFormClosed = {{"Content-Type", "application/x-www-form-urlencoded"},
                             {"Connection", "close"}};

struct RequestCase {
    const char* name;
    std::function<HTTPRequest(const Settings&)> build;
    std::string url;
    Headers headers;
    std::string body;
};

TEST(ProviderRequests, EachRequestGoesToTheSettingsProviderWithItsExactBody) {
    const RequestCase cases[] = {
        {.name = "refresh grant",
         .build = [](const Settings& s) { return refreshGrantRequest("v1.Mr-x_y~z", s); },
         .url = "https://idp.example:8443/oauth/token",
         .headers = kJSONClosed,
         .body =
             "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": "
             "\"Other0123456789abcdefABCDEF01234\",\n    \"refresh_token\": \"v1.Mr-x_y~z\"\n  }"},
        {.name = "code exchange",
         .build = [](const Settings& s) { return codeExchangeRequest("c0de", "ver\"ifier", s); },
         .url = "https://idp.example:8443/oauth/token",
         .headers = kJSON,
         .body = "{\n    \"grant_type\":\"authorization_code\",\n    \"client_id\": "
                 "\"Other0123456789abcdefABCDEF01234\",\n    \"code_verifier\": "
                 "\"ver\\\"ifier\",\n    \"code\": \"c0de\",\n    \"redirect_uri\": "
                 "\"http://localhost:9092/oauth/callback\"\n  }"},
        {.name = "device code",
         .build = [](const Settings& s) { return deviceCodeRequest("https://api.example/v1", s); },
         .url = "https://idp.example:8443/oauth/device/code",
         .headers = kFormClosed,
         .body =
             "audience=https%3A%2F%2Fapi.example%2Fv1&client_id=Other0123456789abcdefABCDEF01234"
             "&scope=email+openid+profile+user_metadata+https%3A%2F%2Fproduct.example+"
             "offline_access"},
        {.name = "device token poll",
         .build = [](const Settings& s) { return deviceTokenRequest("dev&code", s); },
         .url = "https://idp.example:8443/oauth/token",
         .headers = kForm,
         .body = "client_id=Other0123456789abcdefABCDEF01234&device_code=dev%26code"
                 "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"},
        {.name = "revocation",
         .build = [](const Settings& s) { return revocationRequest("refresh+token", s); },
         .url = "https://idp.example:8443/oauth/revoke",
         .headers = kFormClosed,
         .body = "client_id=Other0123456789abcdefABCDEF01234&token=refresh%2Btoken"},
    };
    const Settings settings = otherProvider();
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HTTPRequest request = c.build(settings);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.use, BodyUse::Keep);
    }
}

TEST(ProviderRequests, AddressesFollowTheSettings) {
    const Settings settings = otherProvider();
    EXPECT_EQ(issuerOf(settings), "https://idp.example:8443/");
    EXPECT_EQ(keySetURL(settings), "https://idp.example:8443/.well-known/jwks.json");
    EXPECT_EQ(scopeText(settings),
              "email openid profile user_metadata https://product.example offline_access");
    EXPECT_EQ(authorizationURL(std::string(32, '\xff'), "aud", settings),
              "https://idp.example:8443/authorize?audience=aud"
              "&client_id=Other0123456789abcdefABCDEF01234"
              "&code_challenge=__________________________________________8"
              "&code_challenge_method=S256"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A9092%2Foauth%2Fcallback"
              "&response_type=code"
              "&scope=email+openid+profile+user_metadata+https%3A%2F%2Fproduct.example+"
              "offline_access");
}

}  // namespace
}  // namespace torvexauth::test
