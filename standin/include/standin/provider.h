// A stand-in identity provider: a small OAuth 2.0 / OpenID Connect server that
// answers the requests the sign-in library sends (authorization page, device
// authorization, token endpoint, key set), plus knobs that let tests make it
// misbehave on purpose. It listens on 127.0.0.1 only.
//
// Every public member function is safe to call from any thread while the
// server serves requests on its own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvexauth::standin {

// Outcome of an operation that can fail: an empty error means success.
struct Result {
    std::string error;
    bool ok() const { return error.empty(); }
};

enum class KeyType {
    RSA2048,
    RSA3072,
    RSA4096,
    ECP256,   // signs ES256; its key set entry has "kty" "EC"
    RSA1024,  // too short for RS256 (RFC 7518 section 3.3): a weak provider key
};

// Parses "rsa2048", "rsa3072", "rsa4096", "ec256" or "rsa1024"; nullopt for
// anything else.
std::optional<KeyType> parseKeyType(const std::string& text);

// How one time claim ("iat", "exp", "nbf") of a minted token is written.
struct TimeClaim {
    enum class Kind { Absent, At, FromNow };
    Kind kind = Kind::Absent;
    double seconds = 0;  // seconds since 1970 for At, an offset from now for FromNow

    static TimeClaim absent() { return {Kind::Absent, 0}; }
    static TimeClaim at(double epochSeconds) { return {Kind::At, epochSeconds}; }
    static TimeClaim fromNow(double offsetSeconds) { return {Kind::FromNow, offsetSeconds}; }
};

// How ID tokens are minted. The defaults give what a well-behaved provider
// issues: RS256, the signing key's "kid", "iat" now, "exp" now + token lifetime,
// no "nbf", all times in whole seconds.
struct TokenKnobs {
    // One of RS256 RS384 RS512 PS256 PS384 PS512 HS256 ES256 none.
    std::string alg = "RS256";
    // Added to the clock before any FromNow time is computed: a provider whose
    // clock runs ahead (positive) or behind (negative). Fractions are kept.
    double clockOffsetSeconds = 0;
    std::optional<TimeClaim> iat;  // nullopt: now
    std::optional<TimeClaim> exp;  // nullopt: now + token lifetime
    std::optional<TimeClaim> nbf;  // nullopt: absent
    bool omitKid = false;
    std::optional<std::string> kid;  // replaces the header "kid", e.g. one no key has
    // Members merged over the default claims; a null value removes a claim.
    // Example: {"iss", "https://elsewhere/"}, {"aud", {"a", "b"}}.
    nlohmann::json claims = nlohmann::json::object();
    // Members merged over the default header.
    nlohmann::json header = nlohmann::json::object();
    // HS256 secret (there is no client secret, so tests pick one).
    std::string hmacSecret = "stand-in-hmac-secret";
    bool corruptSignature = false;  // flips one bit of the signature
};

// The signed-in person that every token describes.
struct User {
    std::string sub = "auth0|0123456789abcdef01234567";
    std::string email = "pat.doe@example.com";
    bool emailVerified = true;
    std::string name = "Pat Doe";
};

// Behaviour that may be changed while the server runs (Provider::setKnobs).
struct Knobs {
    // nullopt: a person decides on the sign-in and activation pages.
    // Otherwise browser requests are redirected with a code, and device
    // requests approved, once this time has passed since the request.
    std::optional<std::chrono::milliseconds> autoApprove = std::chrono::milliseconds{0};
    // Answer "slow_down" when a device poll comes sooner than the interval
    // after the previous poll of the same device code.
    bool checkSlowDown = true;
    // Grant a refresh token when the request's scope holds "offline_access".
    bool grantRefreshTokens = true;
    // The refresh grant returns a new refresh token (the old one stays valid).
    bool rotateRefreshTokens = false;
    User user;
    TokenKnobs idToken;
};

struct Settings {
    int port = 0;  // 0: any free port, see Provider::port()
    bool https = true;
    std::string clientID;  // empty: the build's default
    std::string audience;  // empty: the build's default
    std::string scopeID;   // the API's scope identifier; empty: the build's default
    std::string issuer;    // empty: base URL followed by "/"
    std::chrono::seconds tokenLifetime{86400};
    std::chrono::seconds deviceCodeLifetime{900};
    std::chrono::seconds interval{5};
    std::chrono::seconds codeLifetime{60};  // authorization codes
    KeyType keyType = KeyType::RSA2048;     // the first signing key
    // Folder holding the authority, server certificate and first signing key.
    // Created and filled on first use, reused afterwards. Empty: keys live in
    // memory and are shared by every provider of this process.
    std::string stateDir;
    // Where the authority certificate (PEM) is written; empty: a file in a
    // fresh temporary folder that is removed again by stop().
    std::string caFile;
    // Extra GET paths answered 200 with a small page, so that one stand-in
    // can also play the product's web site and the connectivity probe.
    std::vector<std::string> sitePaths = {"/product/", "/connectivity"};
    Knobs knobs;
};

// A canned answer, taken once, in order, for requests of one path before the
// normal behaviour is used again.
struct CannedAnswer {
    enum class Kind {
        Respond,       // status, headers and body below
        RedirectLoop,  // 302 to the request's own target, so a client loops
        Close,         // close the connection without any answer
        Normal,        // the normal behaviour, after the delay
        Stream,        // status and headers, then a body of zero bytes in pieces
    };
    Kind kind = Kind::Respond;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // before answering (or closing)
    // Stream: the body's decoded length (nullopt: it never ends), whether it
    // goes gzip-compressed, after how many decoded bytes the server stops
    // (nullopt: never) and whether it then closes the connection or falls
    // silent for good, and a pause between pieces.
    std::optional<std::uint64_t> streamBytes;
    bool gzip = false;
    std::optional<std::uint64_t> stopAfter;
    bool closeAtStop = false;
    std::chrono::milliseconds piecePause{0};

    static CannedAnswer respond(int status, std::string body = {},
                                std::string contentType = "application/json");
    static CannedAnswer jsonError(int status, const std::string& error,
                                  const std::string& description);
    static CannedAnswer redirectLoop();
    static CannedAnswer closeConnection();
    static CannedAnswer delayed(std::chrono::milliseconds delay);  // then normal
    // Nothing at all, until the client leaves or the provider stops.
    static CannedAnswer silent();
    static CannedAnswer redirect(int status, const std::string& location);
    static CannedAnswer endlessBody(int status, bool gzip = false);
    // A complete gzip body of `decodedBytes` zero bytes.
    static CannedAnswer gzipBomb(int status, std::uint64_t decodedBytes);
    // Status, headers and `bytes` of the body, then silence, or the
    // connection closed.
    static CannedAnswer stallAfter(int status, std::uint64_t bytes);
    static CannedAnswer cutAfter(int status, std::uint64_t bytes);
    // Adds a header to the answer; e.g. redirect with a streamed body.
    CannedAnswer withHeader(const std::string& name, const std::string& value) &&;
};

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;  // the text after "?" as the server library decoded it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Requests with the same connection number came over the same TCP
    // connection; numbers count accepted connections from 1.
    std::uint64_t connection = 0;
    std::string remoteAddr;
    int remotePort = 0;
    bool tls = false;

    std::string header(const std::string& name) const;  // first match, any case
};

// What a device authorization request looks like from the provider's side.
struct DeviceRequestInfo {
    std::string deviceCode;
    std::string userCode;
    std::string state;  // "pending", "approved", "denied", "used"
    int polls = 0;
};

// How a signing key appears in the published key set.
struct KeyPublishing {
    bool published = true;   // listed in the key set
    bool includeX5c = true;  // the entry carries "x5c" (and "x5t")
    // "x5c" holds the certificate of an unrelated EC key instead of the
    // key's own certificate: a certificate that is not RSA.
    bool foreignECCertificate = false;
};

class Provider {
  public:
    explicit Provider(Settings settings = {});
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Makes or loads keys and certificates, writes the authority file and
    // listens. Returns once connections are accepted.
    Result start();
    // Stops listening, ends idle connections and lets answers in progress
    // finish. Safe to call twice; the destructor calls it.
    void stop();

    int port() const;
    std::string baseURL() const;  // "https://localhost:<port>", no trailing "/"
    std::string issuer() const;
    std::string caFile() const;
    std::string caCertificatePEM() const;
    const Settings& settings() const;  // as given, with the defaults filled in

    Knobs knobs() const;
    void setKnobs(Knobs knobs);

    // --- Canned answers
    void script(const std::string& path, CannedAnswer answer);
    void clearScript();
    std::size_t scriptLeft(const std::string& path) const;

    // --- Signing keys and the key set
    // Makes a new key, listed in the key set but not used for signing yet.
    // Returns its "kid" (the given one, or a thumbprint of the key).
    std::string addKey(KeyType type, const std::string& kid = {}, KeyPublishing publishing = {});
    // Tokens are signed with this key from now on (key rotation).
    Result useSigningKey(const std::string& kid);
    Result setKeyPublishing(const std::string& kid, KeyPublishing publishing);
    std::string signingKid() const;
    std::string jwksJSON() const;  // the key set document as served
    std::string keyCertificatePEM(const std::string& kid) const;

    // --- Tokens
    // An ID token minted as the token endpoint would, with these knobs.
    std::string mintIDToken(const TokenKnobs& knobs) const;
    std::string mintIDToken() const;  // with the current knobs
    // A refresh token the refresh grant accepts, as if a sign-in had asked
    // for the given scope.
    std::string issueRefreshToken(const std::string& scope = {});
    void revokeRefreshTokens();

    // --- Interactive decisions, as a person on the pages would make them
    Result decideDevice(const std::string& userCode, bool approve);
    std::vector<DeviceRequestInfo> deviceRequests() const;

    // --- Observation
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requestsTo(const std::string& path) const;
    void clearRequests();
    // TCP connections the server accepted, counted when accept() returns.
    std::uint64_t tcpConnections() const;
    // TLS handshakes the server completed, at most one per connection.
    std::uint64_t tlsHandshakes() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace torvexauth::standin
