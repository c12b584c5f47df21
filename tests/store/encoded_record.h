// A record's credentials-file text, for comparing files byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/credentials_json.h"
#include "test_namespace.h"

namespace torvexauth::test {

inline std::string encoded(const TorvexTokenFormat& record) {
    auto [text, err] = encodeCredentials(record);
    EXPECT_FALSE(err) << err.text();
    return text;
}

}  // namespace torvexauth::test
