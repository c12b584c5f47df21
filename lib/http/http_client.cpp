// libcurl clients. Every handle lives in an RAII owner; the error texts are
// libcurl's own wording of what went wrong.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/http_client.h"
#include "http/proxy.h"

namespace torvexauth::internal {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// Name lookups and TLS sessions shared by every handle of a pooled client,
// each kind under its own lock. Connections are not put in the share: libcurl
// documents a shared connection cache as unsafe between concurrent threads.
// They stay in the cache of the multi handle that made them instead, which
// one thread at a time drives (see PooledClient).
class CurlShare {
  public:
    CurlShare() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* get() const { return share_.get(); }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlShare*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlShare*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    ShareHandle share_;  // cleaned up before the mutexes go
};

// Ends a transfer that waits longer than its limits allow. libcurl's connect
// timeout covers name lookup, TCP connect, any proxy negotiation and the TLS
// handshake together, with no bound of its own for the handshake, and its
// low-speed limit counts whole seconds and averages; both bounds are kept
// here instead. libcurl makes the TLS context when the layer below (TCP, or
// the proxy tunnel) has connected and the handshake begins, calls the
// pre-request callback once the connection is ready, and calls the progress
// callback, which may end the transfer, at least once a second while it
// waits.
class TransferWatch {
  public:
    enum class Expired { No, Handshake, Silence };
    using Clock = std::chrono::steady_clock;

    explicit TransferWatch(const ClientLimits& limits) : limits_(limits) {}

    void attach(CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TransferWatch::onTLSContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferWatch::onConnectionReady);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferWatch::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    // A byte of the answer arrived.
    void heard() { lastHeard_ = Clock::now(); }

    Expired expired() const { return expired_; }

    std::string text() const {
        if (expired_ == Expired::Handshake) {
            return "TLS handshake timeout after " + std::to_string(limits_.handshake.count()) +
                   " ms";
        }
        return "no data from the server for " + std::to_string(limits_.silence.count()) + " ms";
    }

  private:
    static CURLcode onTLSContext(CURL*, void*, void* self) {
        static_cast<TransferWatch*>(self)->handshakeStarted_ = Clock::now();
        return CURLE_OK;
    }
    static int onConnectionReady(void* self, char*, char*, int, int) {
        auto* watch = static_cast<TransferWatch*>(self);
        watch->handshakeStarted_.reset();
        watch->heard();  // the wait for the answer starts with the request
        return CURL_PREREQFUNC_OK;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        return static_cast<TransferWatch*>(self)->check(received) ? 0 : 1;
    }

    // False when the transfer is to end.
    bool check(curl_off_t received) {
        const auto now = Clock::now();
        if (received != received_) {  // raw body bytes, before any decoding
            received_ = received;
            lastHeard_ = now;
        }
        if (handshakeStarted_ && now - *handshakeStarted_ > limits_.handshake) {
            expired_ = Expired::Handshake;
        } else if (lastHeard_ && now - *lastHeard_ > limits_.silence) {
            expired_ = Expired::Silence;
        }
        return expired_ == Expired::No;
    }

    ClientLimits limits_;
    std::optional<Clock::time_point> handshakeStarted_;
    std::optional<Clock::time_point> lastHeard_;
    curl_off_t received_ = 0;
    Expired expired_ = Expired::No;
};

// Takes the header lines: each one is a sign of life, and a Location is
// kept. libcurl names the target of a redirect it does not follow only when
// the transfer completes, and a redirect's body may be cut off.
struct HeaderSink {
    TransferWatch* watch = nullptr;
    std::string location;  // as written in the last block of headers

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* sink = static_cast<HeaderSink*>(self);
        const std::string_view line(data, size * count);
        sink->watch->heard();
        if (startsWithNoCase(line, "http/")) sink->location.clear();  // a new status line
        if (startsWithNoCase(line, "location:")) {
            std::string_view value = line.substr(9);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            sink->location = first == std::string_view::npos
                                 ? std::string()
                                 : std::string(value.substr(first, last - first + 1));
        }
        return size * count;
    }
};

// The absolute URL that `reference` names when read at `base`, as libcurl
// would follow it; empty when it names none.
std::string resolveReference(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
    // Any scheme is taken here; the next request refuses what it cannot use.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), flags) != CURLUE_OK) return {};
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return {};
    std::string text(resolved);
    curl_free(resolved);
    return text;
}

// Takes the decoded body: kept up to one bound, or dropped up to another.
// Past its bound the transfer ends; libcurl then closes the connection, as
// the rest of the body was never read.
struct BodySink {
    std::string* body = nullptr;  // null: dropped
    std::size_t limit = 0;
    std::size_t taken = 0;
    bool overflowed = false;
    TransferWatch* watch = nullptr;

    static size_t onData(char* data, size_t size, size_t count, void* self) {
        auto* sink = static_cast<BodySink*>(self);
        const size_t length = size * count;
        sink->watch->heard();
        if (length > sink->limit - sink->taken) {
            sink->overflowed = true;
            return 0;  // ends the transfer with a write error
        }
        sink->taken += length;
        if (sink->body) sink->body->append(data, length);
        return length;
    }

    std::string text() const {
        return "the answer's body is larger than " + std::to_string(limit) + " bytes";
    }
};

// How a client sets up each of its transfers.
struct TransferRules {
    ClientLimits limits;
    CURLSH* share = nullptr;  // name lookups and TLS sessions; null: nothing shared
    // Set: every request goes through this proxy and leaves no connection
    // behind. Unset: the standard variables choose, and connections are kept.
    std::optional<ParsedProxyURL> fixedProxy;
};

// The proxy for a request to `url`; nullopt: direct.
Result<std::optional<ProxyTarget>> proxyFor(const TransferRules& rules, const std::string& url) {
    if (!rules.fixedProxy) return proxyFromEnvironment(url);
    auto target = proxyTarget(*rules.fixedProxy);
    if (target.err) return {{}, std::move(target.err)};
    return {std::move(target.value), {}};
}

void setTrustStore(CURL* easy) {
    // Honoured as OpenSSL-based programs honour them: each replaces only its
    // own default (the bundle file or the hashed folder).
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
    }
}

void setProxy(CURL* easy, const std::optional<ProxyTarget>& proxy) {
    // Always set explicitly: left unset, libcurl would read the proxy
    // variables itself, with rules of its own. An empty NO_PROXY list keeps
    // it from applying NO_PROXY to a proxy chosen here.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->address.c_str());
    if (!proxy->user.empty() || !proxy->password.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
    // An http proxy carries https requests through a CONNECT tunnel; libcurl
    // does so by itself for https targets.
}

HeaderList buildHeaders(const HTTPRequest& request) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): a few short headers
    for (const auto& [name, value] : request.headers) append(name + ": " + value);
    append("Expect:");  // no "100-continue" round trip before a body
    return HeaderList(list);
}

void setRequest(CURL* easy, const HTTPRequest& request) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    }
}

void setCommon(CURL* easy, const ClientLimits& limits) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: used from many threads
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are the caller's to judge (see send.h): libcurl would read
    // and drop the bodies of the redirects it follows without any bound.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A peer that vanished without a word is noticed on an idle connection.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // No CURLOPT_TIMEOUT: a request as a whole has no time limit.
}

std::string failureText(CURLcode code, const char* buffer) {
    return buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// One exchange on an easy handle of its own. libcurl's callbacks point into
// this object, so it stays at one address until the exchange has ended.
class Transfer {
  public:
    Transfer(const HTTPRequest& request, const TransferRules& rules,
             const std::optional<ProxyTarget>& proxy)
        : request_(request),
          headers_(buildHeaders(request_)),
          watch_(rules.limits),
          headerSink_{&watch_, {}},
          bodySink_{keep() ? &response_.body : nullptr,
                    keep() ? rules.limits.keptBody : rules.limits.discardedBody, 0, false, &watch_},
          easy_(curl_easy_init()) {
        if (!easy_) return;
        CURL* easy = easy_.get();
        setCommon(easy, rules.limits);
        // A body that is thrown away need not be decoded: its compressed
        // bytes are counted against the bound as they arrive, and no decoder
        // (nor the brotli dictionary's pages) is set up for it.
        if (!keep()) curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        setRequest(easy, request_);
        setTrustStore(easy);
        setProxy(easy, proxy);
        if (rules.share) curl_easy_setopt(easy, CURLOPT_SHARE, rules.share);
        if (rules.fixedProxy) {
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BodySink::onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodySink_);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderSink::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headerSink_);
        watch_.attach(easy);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_.get(); }

    // The result once libcurl has ended the exchange with `code`.
    HTTPResult result(CURLcode code) {
        curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &response_.status);
        if (response_.status >= 300 && response_.status < 400 && !headerSink_.location.empty()) {
            response_.location = resolveReference(request_.url, headerSink_.location);
        }
        if (code == CURLE_OK) return {std::move(response_), {}};
        if (watch_.expired() != TransferWatch::Expired::No) {
            return {std::move(response_), Error::plain(watch_.text())};
        }
        if (bodySink_.overflowed) return {std::move(response_), Error::plain(bodySink_.text())};
        return {std::move(response_), Error::plain(failureText(code, errorBuffer_))};
    }

  private:
    bool keep() const { return request_.use == BodyUse::Keep; }

    const HTTPRequest request_;  // the body must outlive the transfer
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    HTTPResponse response_;
    HeaderList headers_;
    TransferWatch watch_;
    HeaderSink headerSink_;
    BodySink bodySink_;
    EasyHandle easy_;  // cleaned up first, while all it points at is still there
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Where a set of exchanges gets its multi handle and gives it back.
class MultiSource {
  public:
    virtual ~MultiSource() = default;
    virtual MultiHandle take() = 0;
    virtual void give(MultiHandle multi) = 0;
};

// Exchanges in flight together on one multi handle. A multi handle keeps the
// connections its transfers leave open in a cache of its own, where any later
// transfer on it, in this set or the next one that takes the handle, finds
// them.
class MultiExchanges final : public HTTPExchanges {
  public:
    MultiExchanges(MultiSource& source, const TransferRules& rules)
        : source_(source), rules_(rules), multi_(source.take()) {}

    ~MultiExchanges() override {
        // Ends what is still in flight; libcurl closes those connections.
        for (const auto& running : inFlight_) {
            curl_multi_remove_handle(multi_.get(), running.transfer->easy());
        }
        inFlight_.clear();
        if (multi_) source_.give(std::move(multi_));
    }

    ID start(const HTTPRequest& request) override {
        const ID id = nextID_++;
        auto proxy = proxyFor(rules_, request.url);
        if (proxy.err) {
            ended_.push_back({id, {{}, std::move(proxy.err)}});
            return id;
        }
        auto transfer = std::make_unique<Transfer>(request, rules_, proxy.value);
        if (!multi_ || !transfer->easy() ||
            curl_multi_add_handle(multi_.get(), transfer->easy()) != CURLM_OK) {
            ended_.push_back({id, {{}, Error::plain("could not make a libcurl handle")}});
            return id;
        }
        inFlight_.push_back({id, std::move(transfer)});
        return id;
    }

    std::pair<ID, HTTPResult> next() override {
        while (ended_.empty() && !inFlight_.empty()) drive();
        if (ended_.empty()) return {nextID_, {{}, Error::plain("no exchange in flight")}};
        auto first = std::move(ended_.front());
        ended_.pop_front();
        return first;
    }

  private:
    // libcurl calls each transfer's progress callback, which keeps the time
    // bounds, on every perform; the wait between two performs is at most
    // this long.
    static constexpr int kLongestWaitMs = 1000;

    struct Running {
        ID id;
        std::unique_ptr<Transfer> transfer;
    };

    // One round: lets libcurl move every transfer on, takes those that
    // ended, and waits for activity when none did.
    void drive() {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi_.get(), &running);
        collectEnded();
        if (code == CURLM_OK && ended_.empty()) {
            code = curl_multi_poll(multi_.get(), nullptr, 0, kLongestWaitMs, nullptr);
        }
        if (code != CURLM_OK) endAll(curl_multi_strerror(code));
    }

    void collectEnded() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto at =
                std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Running& running) {
                    return running.transfer->easy() == message->easy_handle;
                });
            if (at == inFlight_.end()) continue;
            const CURLcode result = message->data.result;  // the message dies on removal
            curl_multi_remove_handle(multi_.get(), at->transfer->easy());
            ended_.push_back({at->id, at->transfer->result(result)});
            inFlight_.erase(at);
        }
    }

    // The multi handle itself failed: nothing in flight can go on.
    void endAll(const char* why) {
        for (auto& running : inFlight_) {
            curl_multi_remove_handle(multi_.get(), running.transfer->easy());
            ended_.push_back({running.id, {{}, Error::plain(why)}});
        }
        inFlight_.clear();
    }

    MultiSource& source_;
    TransferRules rules_;
    MultiHandle multi_;
    ID nextID_ = 0;
    std::vector<Running> inFlight_;
    std::deque<std::pair<ID, HTTPResult>> ended_;
};

MultiHandle makeMulti(long maxConnections) {
    initCurlOnce();
    MultiHandle multi(curl_multi_init());
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, maxConnections);
    return multi;
}

// A client shared by the whole process. Its exchanges run on multi handles
// kept in a pool, and the connections they leave open stay in their handle's
// cache, so the next set that takes the handle reuses them. With one thread
// at a time (the usual case) one handle serves every request, whether sent
// alone or beside others; handles made for concurrent sets beyond the pool's
// size are closed after use. Each handle keeps at most kConnectionsPerHandle
// idle connections, libcurl closing the oldest beyond that, so the pool keeps
// at most 100 in all; a connection idle for more than 90 seconds is not
// reused but closed.
class PooledClient final : public HTTPClient, private MultiSource {
  public:
    explicit PooledClient(ClientLimits limits) : rules_{limits, share_.get(), std::nullopt} {}

    std::unique_ptr<HTTPExchanges> exchanges() override {
        return std::make_unique<MultiExchanges>(static_cast<MultiSource&>(*this), rules_);
    }

  private:
    static constexpr std::size_t kPooledHandles = 4;
    static constexpr long kConnectionsPerHandle = 25;

    MultiHandle take() override {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                MultiHandle multi = std::move(idle_.back());
                idle_.pop_back();
                return multi;
            }
        }
        return makeMulti(kConnectionsPerHandle);
    }

    void give(MultiHandle multi) override {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kPooledHandles) idle_.push_back(std::move(multi));
    }

    CurlShare share_;
    TransferRules rules_;
    std::mutex mutex_;
    std::vector<MultiHandle> idle_;  // destroyed before the share their transfers used
};

// A client for one provider request through TORVEX_AUTH0_HTTP_PROXY: a fresh
// multi handle for each set, whatever the target host, with the default
// client's limits and no reuse.
class ProxiedClient final : public HTTPClient, private MultiSource {
  public:
    ProxiedClient(ParsedProxyURL url, ClientLimits limits)
        : rules_{limits, nullptr, std::move(url)} {}

    std::unique_ptr<HTTPExchanges> exchanges() override {
        return std::make_unique<MultiExchanges>(static_cast<MultiSource&>(*this), rules_);
    }

  private:
    MultiHandle take() override { return makeMulti(0); }
    void give(MultiHandle) override {}  // dropped with its connections

    TransferRules rules_;
};

}  // namespace

std::unique_ptr<HTTPClient> makePooledClient(ClientLimits limits) {
    initCurlOnce();
    return std::make_unique<PooledClient>(limits);
}

std::unique_ptr<HTTPClient> makeProxiedClient(ParsedProxyURL url, ClientLimits limits) {
    return std::make_unique<ProxiedClient>(std::move(url), limits);
}

HTTPClient& defaultClient() {
    // Never destroyed: threads of the callback server may still send while
    // the process ends.
    static HTTPClient* const client = makePooledClient(ClientLimits{}).release();
    return *client;
}

ProviderClientChoice chooseProviderClient() {
    ProviderClientChoice choice;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    const char* raw = std::getenv("TORVEX_AUTH0_HTTP_PROXY");
    const std::string value = raw ? raw : "";
    if (value.empty()) return choice;
    choice.maskedValue = maskProxyPassword(value);
    auto parsed = parseProxyURL(value);
    if (parsed.err) {
        choice.parseError = std::move(parsed.err);
        return choice;
    }
    choice.proxied = makeProxiedClient(std::move(parsed.value), ClientLimits{});
    return choice;
}

}  // namespace torvexauth::internal
