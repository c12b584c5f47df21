// The provider's memory of codes, device requests and refresh tokens, driven
// with an explicit clock.
#include "grants.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "sample_client.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

using namespace torvexauth::standin;

using namespace std::chrono_literals;

// Collapses a Redeemed outcome to one string: the OAuth error code, or "granted" when it holds no
// OAuthError.
std::string errorOf(const Redeemed& outcome) {
    const auto* error = std::get_if<OAuthError>(&outcome);
    return error ? error->error : "granted";
}

// The HTTP status that goes with the outcome, 200 for a grant.
int statusOf(const Redeemed& outcome) {
    const auto* error = std::get_if<OAuthError>(&outcome);
    return error ? error->status : 200;
}

// The verifier must be 43 to 128 characters: 42 and 129 'a's fail even with the right challenge.
// It must use unreserved characters, so '~' passes and '+' fails. The challenge must be the
// unpadded base64url of the verifier's SHA-256, so the "plain" form, or the challenge sent back as
// the verifier, does not match.
TEST(PKCE, S256MatchesOnlyTheRightVerifier) {
    struct Case {
        std::string verifier;
        std::string challenge;
        bool matches;
    };
    const Case cases[] = {
        {kVerifier, kChallenge, true},
        {kVerifier + "x", kChallenge, false},                                // another verifier
        {kVerifier, crypto::base64URL(std::string_view(kVerifier)), false},  // "plain" method
        {kChallenge, kChallenge, false},  // challenge sent as verifier
        {std::string(42, 'a'), crypto::base64URL(crypto::sha256(std::string(42, 'a'))), false},
        {std::string(129, 'a'), crypto::base64URL(crypto::sha256(std::string(129, 'a'))), false},
        {std::string(43, '~'), crypto::base64URL(crypto::sha256(std::string(43, '~'))), true},
        {std::string(43, '+'), crypto::base64URL(crypto::sha256(std::string(43, '+'))), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pkceMatches(c.verifier, c.challenge), c.matches) << c.verifier;
    }
    // isCodeChallenge rejects a trailing '=' pad and a challenge one character short.
    EXPECT_TRUE(isCodeChallenge(kChallenge));
    EXPECT_FALSE(isCodeChallenge(kChallenge + "="));
    EXPECT_FALSE(isCodeChallenge(kChallenge.substr(1)));
}

// Members initialise in declaration order, so start and grants must stay above code, whose
// initialiser uses both. The code carries the scope and audience later found on the Grant.
class CodeRedemption : public ::testing::Test {
  protected:
    Clock::time_point start = Clock::now();
    Grants grants;
    std::string code =
        grants.issueCode({kClient, kRedirect, kChallenge, {"openid offline_access", "aud"}}, start);

    // Redeems with a 60 s code lifetime at start plus after, one second in by default.
    Redeemed redeem(const std::string& verifier, const std::string& redirect = kRedirect,
                    Clock::duration after = 1s) {
        return grants.redeemCode(code, kClient, verifier, redirect, 60s, start + after);
    }
};

// The same code with the same correct verifier fails the second time with invalid_grant and status
// 403.
TEST_F(CodeRedemption, SucceedsOnceAndCarriesTheGrant) {
    const Redeemed first = redeem(kVerifier);
    ASSERT_EQ(errorOf(first), "granted");
    EXPECT_EQ(std::get<Grant>(first).scope, "openid offline_access");
    EXPECT_EQ(std::get<Grant>(first).audience, "aud");
    const Redeemed second = redeem(kVerifier);
    EXPECT_EQ(errorOf(second), "invalid_grant");
    EXPECT_EQ(statusOf(second), 403);
}

// Each failure gets a fresh code. The right verifier then fails on that same code, which shows the
// failed attempt consumed it. "too late" is 61 s against the 60 s lifetime.
TEST_F(CodeRedemption, AFailedAttemptSpendsTheCode) {
    struct Case {
        std::string name;
        std::string verifier;
        std::string redirect;
        Clock::duration after;
    };
    const Case failures[] = {
        {"wrong verifier", kVerifier + "x", kRedirect, 1s},
        {"other redirect", kVerifier, "http://localhost:9093/oauth/callback", 1s},
        {"too late", kVerifier, kRedirect, 61s},
    };
    for (const auto& failure : failures) {
        code = grants.issueCode({kClient, kRedirect, kChallenge, {}}, start);
        EXPECT_EQ(errorOf(redeem(failure.verifier, failure.redirect, failure.after)),
                  "invalid_grant")
            << failure.name;
        EXPECT_EQ(errorOf(redeem(kVerifier)), "invalid_grant") << failure.name << " then right";
    }
    // An unknown code, and a real code presented by another client, both give invalid_grant.
    EXPECT_EQ(errorOf(grants.redeemCode("unknown", kClient, kVerifier, kRedirect, 60s, start)),
              "invalid_grant");
    code = grants.issueCode({kClient, kRedirect, kChallenge, {}}, start);
    EXPECT_EQ(errorOf(grants.redeemCode(code, "otherclient", kVerifier, kRedirect, 60s, start)),
              "invalid_grant");
}

// One poll of a device-code walk: when it happens and what it must get.
struct Poll {
    // An offset from the fixture's start, not an absolute time.
    Clock::duration at;
    std::string expected;
};

class DeviceFlow : public ::testing::Test {
  protected:
    Clock::time_point start = Clock::now();
    Grants grants;
    // In these walks the device code expires at 900 s, and polls less than 5 s apart are too
    // quick.
    DeviceRules rules{900s, 5s};
    DeviceCodes codes = grants.startDevice(kClient, {"openid", "aud"}, start);

    // Each poll is checked against its expected outcome at start + at. Polls run in vector order,
    // so the state that earlier polls leave behind carries into later ones.
    void walk(const std::vector<Poll>& polls, bool checkSlowDown = true,
              std::optional<std::chrono::milliseconds> autoApprove = std::nullopt) {
        for (std::size_t i = 0; i < polls.size(); ++i) {
            const Redeemed outcome = grants.pollDevice(
                codes.deviceCode, kClient, rules, checkSlowDown, autoApprove, start + polls[i].at);
            EXPECT_EQ(errorOf(outcome), polls[i].expected) << "poll " << i;
        }
    }
};

// The user code is nine characters with a hyphen at index 4. normalizeUserCode upper-cases and
// turns the space into that hyphen, as in "abcd efgh" to "ABCD-EFGH".
TEST_F(DeviceFlow, UserCodeLooksLikeFourAndFourLetters) {
    ASSERT_EQ(codes.userCode.size(), 9u);
    EXPECT_EQ(codes.userCode[4], '-');
    EXPECT_EQ(normalizeUserCode("abcd efgh"), "ABCD-EFGH");
    EXPECT_GE(codes.deviceCode.size(), 32u);
}

TEST_F(DeviceFlow, PendingUntilApprovedThenTokensOnce) {
    walk({{0s, "authorization_pending"}, {5s, "authorization_pending"}});
    ASSERT_TRUE(grants.decideDevice(codes.userCode, true));
    // A second decision is refused because the request is no longer pending.
    EXPECT_FALSE(grants.decideDevice(codes.userCode, true));  // no longer pending
    // Tokens are handed out once: the poll after the grant gets invalid_grant.
    walk({{10s, "granted"}, {15s, "invalid_grant"}});
}

// The gap is measured from the previous poll, slowed ones included. At 4 s the gap is 4 s against
// 5, so slow_down, and the interval becomes 10 s. At 13 s the gap is 9 against 10, so slow_down,
// and the interval becomes 15 s. At 28 s the gap is 15, so pending. At 29 s the gap is 1 s, so
// slow_down with status 429.
TEST_F(DeviceFlow, SlowDownWhenPolledSoonerThanTheIntervalAndTheIntervalGrows) {
    // After a slow_down the interval is 10 s, then 15 s (RFC 8628 section 3.5).
    walk({{0s, "authorization_pending"},
          {4s, "slow_down"},
          {13s, "slow_down"},
          {28s, "authorization_pending"}});
    const Redeemed slow =
        grants.pollDevice(codes.deviceCode, kClient, rules, true, std::nullopt, start + 29s);
    EXPECT_EQ(statusOf(slow), 429);
}

TEST_F(DeviceFlow, SlowDownCheckCanBeSwitchedOff) {
    // With checkSlowDown false, a poll only 1 ms after the last one is still pending.
    walk({{0s, "authorization_pending"}, {1ms, "authorization_pending"}}, false);
}

TEST_F(DeviceFlow, DeniedExpiredAndAutoApproved) {
    // A denial can be decided using the normalised form of the user code.
    ASSERT_TRUE(grants.decideDevice(normalizeUserCode(codes.userCode), false));
    // The denial is reported until the code's 900 s run out; after that the poll gets
    // expired_token.
    walk({{0s, "access_denied"}, {900s, "expired_token"}});

    codes = grants.startDevice(kClient, {}, start);
    // With auto-approval after 3000 ms, polls at 0 s and 2 s are pending and the poll at 3 s is
    // granted.
    walk({{0s, "authorization_pending"}, {2s, "authorization_pending"}, {3s, "granted"}}, false,
         3000ms);

    // An unknown device code gives invalid_grant.
    EXPECT_EQ(errorOf(grants.pollDevice("nope", kClient, rules, true, {}, start)), "invalid_grant");
}

// A refresh token is not used up by redeeming it. It fails for another client or when empty.
// revokeRefreshTokens invalidates all tokens issued so far.
TEST(RefreshTokens, KnownTokensRedeemRepeatedlyUntilRevoked) {
    Grants grants;
    const std::string token = grants.issueRefreshToken(kClient, {"openid offline_access", "a"});
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, kClient)), "granted");
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, kClient)), "granted");
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, "other")), "invalid_grant");
    EXPECT_EQ(errorOf(grants.redeemRefreshToken("", kClient)), "invalid_grant");
    grants.revokeRefreshTokens();
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, kClient)), "invalid_grant");
}

// RFC 7009: only the client the token was issued to may revoke it; an
// unknown token is no error; a revoked token redeems no more, others still do.
TEST(RefreshTokens, RevocationOfOneToken) {
    Grants grants;
    const std::string token = grants.issueRefreshToken(kClient, {"openid offline_access", "a"});
    const std::string other = grants.issueRefreshToken(kClient, {"openid offline_access", "a"});
    // revokeRefreshToken returns an OAuthError only on refusal. No value means success, which is
    // why the calls below expect has_value() to be false.
    const auto refusal = grants.revokeRefreshToken(token, "other");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->error, "invalid_grant");
    // The refused revocation left the token working.
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, kClient)), "granted");

    EXPECT_FALSE(grants.revokeRefreshToken(token, kClient).has_value());
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(token, kClient)), "invalid_grant");
    // Revoking one token leaves a second token of the same client redeemable.
    EXPECT_EQ(errorOf(grants.redeemRefreshToken(other, kClient)), "granted");
    EXPECT_FALSE(grants.revokeRefreshToken(token, kClient).has_value());  // again: still fine
    EXPECT_FALSE(grants.revokeRefreshToken("never-issued", kClient).has_value());
}

}  // namespace
}  // namespace torvexauth::test
