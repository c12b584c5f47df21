// The client both stand-in test files sign in as, and the PKCE pair of
// RFC 7636 appendix B.
#pragma once

#include <string>

#include "test_namespace.h"

namespace torvexauth::test {

inline const std::string kClient = "0123456789abcdefABCDEF0123456789";
inline const std::string kRedirect = "http://localhost:9092/oauth/callback";
inline const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

}  // namespace torvexauth::test
