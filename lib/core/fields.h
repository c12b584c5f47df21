// One description per record of its JSON members: key, field, and whether the
// member is left out of written files when empty. The decoder and the
// credentials-file writer both walk these lists, so a key is spelled once.
// The key set's records keep their lists beside them (verify/key_set.h), so
// the decoder's users do not all pull in the key set.
#pragma once

#include <string_view>
#include <tuple>

#include "torvexauth/store.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    bool omitEmpty = false;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      bool omitEmpty = false) {
    return {key, member, omitEmpty};
}

// Specialised for every record that is read from or written to JSON.
template <class Record>
struct FieldsOf;

template <class Record>
concept JSONRecord = requires {
    FieldsOf<Record>::list;
};

template <>
struct FieldsOf<PKCEResponse> {
    static constexpr auto list = std::tuple{
        field("access_token", &PKCEResponse::AccessToken),
        field("expires_in", &PKCEResponse::ExpiresIn),
        field("id_token", &PKCEResponse::IDToken),
        field("scope", &PKCEResponse::Scope),
        field("token_type", &PKCEResponse::TokenType),
        field("refresh_token", &PKCEResponse::RefreshToken),
        field("error", &PKCEResponse::Error),
        field("error_description", &PKCEResponse::ErrorDescription),
    };
};

template <>
struct FieldsOf<RefreshResponse> {
    static constexpr auto list = std::tuple{
        field("access_token", &RefreshResponse::AccessToken),
        field("expires_in", &RefreshResponse::ExpiresIn),
        field("id_token", &RefreshResponse::IDToken),
        field("scope", &RefreshResponse::Scope),
        field("token_type", &RefreshResponse::TokenType),
        field("error", &RefreshResponse::Error),
        field("error_description", &RefreshResponse::ErrorDescription),
    };
};

template <>
struct FieldsOf<DeviceCodeResponse> {
    static constexpr auto list = std::tuple{
        field("device_code", &DeviceCodeResponse::DeviceCode),
        field("user_code", &DeviceCodeResponse::UserCode),
        field("verification_uri", &DeviceCodeResponse::VerificationUri),
        field("verification_uri_complete", &DeviceCodeResponse::VerificationUriComplete),
        field("expires_in", &DeviceCodeResponse::ExpiresIn),
        field("interval", &DeviceCodeResponse::Internal),
    };
};

template <>
struct FieldsOf<IDToken> {
    static constexpr auto list = std::tuple{
        field("email", &IDToken::Email), field("exp", &IDToken::Exp),
        field("aud", &IDToken::Aud),     field("email_verified", &IDToken::Email_verified),
        field("iat", &IDToken::Iat),     field("iss", &IDToken::Iss),
        field("sub", &IDToken::Sub),     field("user", &IDToken::Name),
    };
};

template <>
struct FieldsOf<TorvexTokenFormat> {
    static constexpr bool omit = true;
    static constexpr auto list = std::tuple{
        field("updated", &TorvexTokenFormat::Updated),
        field("alias", &TorvexTokenFormat::Alias, omit),
        field("email", &TorvexTokenFormat::Email),
        field("refresh_token", &TorvexTokenFormat::RefreshToken, omit),
        field("token", &TorvexTokenFormat::Token_hash, omit),
        field("auth_scheme", &TorvexTokenFormat::Scheme, omit),
        field("endpoint", &TorvexTokenFormat::ApiEndpointUrl, omit),
        field("id_token", &TorvexTokenFormat::Token, omit),
        field("pkce_response", &TorvexTokenFormat::Pkce, omit),
    };
};

}  // namespace torvexauth::internal
