#include "internal/cb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/exchange.h"
#include "internal/settings.h"

namespace torvexauth::internal {

namespace {

// A hand-over without buffer: put() returns only once take() has the value.
// Each server makes one and uses it once.
template <class T>
class Rendezvous {
  public:
    void put(T value) {
        std::unique_lock lock(mutex_);
        slot_.emplace(std::move(value));
        changed_.notify_all();
        changed_.wait(lock, [this] { return taken_; });
    }

    T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        taken_ = true;
        changed_.notify_all();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> slot_;
    bool taken_ = false;
};

// A browser opens several connections at once (the page, a site icon,
// speculative ones), and one of them blocks in the hand-over; a pool this size
// per address keeps the route reachable meanwhile.
constexpr std::size_t kThreadsPerAddress = 8;

// Answers are sent with "Connection: close", and a connection that has sent no
// request within this time is dropped. Both bound how long the shutdown waits
// for connections that a browser opened but never used.
constexpr time_t kIdleSeconds = 1;

// Only SO_REUSEADDR (restart while old connections linger in TIME_WAIT).
// httplib's default adds SO_REUSEPORT, which would let a second listener
// share the port and take the redirect meant for this one.
void loopbackSocketOptions(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why `host`:`port` cannot be bound, found by trying it once ourselves:
// httplib reports only that binding failed.
std::string bindFailureReason(const char* host, int port) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    loopbackSocketOptions(fd);
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host, &addr.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    const int bindErrno = errno;
    ::close(fd);
    return rc == 0 ? "the address could not be listened on" : std::strerror(bindErrno);
}

// Whether this host has an IPv6 loopback address at all (containers and some
// hosts switch IPv6 off); only then must the callback be served on ::1 too.
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One httplib server listening on one loopback address, served on its own
// thread. The destructor shuts it down gracefully: it stops accepting, and
// returns once every request in progress has been answered.
class Listener {
  public:
    explicit Listener(httplib::Server::HandlerWithResponse route) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kThreadsPerAddress); };
        server_.set_socket_options(loopbackSocketOptions);
        server_.set_keep_alive_max_count(1);
        server_.set_keep_alive_timeout(kIdleSeconds);
        server_.set_pre_routing_handler(std::move(route));
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ~Listener() {
        if (!thread_.joinable()) return;
        // stop() only acts on a server that has entered its accept loop.
        while (!ended_ && !server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();  // httplib joins its pool: every answer has been written
    }

    // Binds and starts serving; false when the address cannot be bound.
    bool start(const std::string& host, int port) {
        if (!server_.bind_to_port(host, port)) return false;
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
        return true;
    }

  private:
    httplib::Server server_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

std::optional<int> parsePort(const std::string& text) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// A later request on the callback path (a reload, a second tab) gets this
// short page at once. It runs no exchange: the code has been used already,
// and the result is the first request's anyway.
constexpr std::string_view kAlreadyHandledPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Sign-in already handled</title></head>\n<body><main><h1>Sign-in already "
    "handled</h1><p>This sign-in has already completed or failed. Please return to "
    "your terminal.</p></main></body></html>\n";

std::optional<CallbackResult> listenOnLoopback(std::vector<std::unique_ptr<Listener>>& listeners,
                                               const httplib::Server::HandlerWithResponse& route,
                                               int port) {
    auto fail = [port](const char* host) {
        return CallbackResult{
            {},
            Error::plain("Unable to listen on port " + std::to_string(port) + " of " + host +
                         " for the sign-in callback: " + bindFailureReason(host, port))};
    };
    listeners.push_back(std::make_unique<Listener>(route));
    if (!listeners.back()->start("127.0.0.1", port)) return fail("127.0.0.1");
    if (hasIPv6Loopback()) {
        listeners.push_back(std::make_unique<Listener>(route));
        if (!listeners.back()->start("::1", port)) return fail("::1");
    }
    return std::nullopt;
}

// The flow waits for a hand-over with no time limit, so the first request on
// the path must hand something over even when the callback throws.
CallbackResult runCallback(const Callback& callback, httplib::Response& w,
                           const httplib::Request& r) {
    try {
        return callback(w, r);
    } catch (const std::exception& e) {
        return {{}, Error::plain(std::string("The sign-in callback failed: ") + e.what())};
    } catch (...) {
        return {{}, Error::plain("The sign-in callback failed")};
    }
}

}  // namespace

CallbackResult startCallbackServer(const std::string& port, const std::string& redirectURI,
                                   Callback callback, const std::function<void()>& onListening) {
    const std::optional<int> portNumber = parsePort(port);
    if (!portNumber) return {{}, Error::plain("Invalid callback port \"" + port + "\"")};

    Rendezvous<CallbackResult> resultCh;
    std::atomic<bool> claimed{false};
    // Routing happens before httplib looks at the method, so the one route
    // takes any method; other paths fall through to the empty router: 404.
    const httplib::Server::HandlerWithResponse route = [&](const httplib::Request& r,
                                                           httplib::Response& w) {
        if (r.path != redirectURI) return httplib::Server::HandlerResponse::Unhandled;
        if (claimed.exchange(true)) {
            serveContent(w, std::string(kAlreadyHandledPage));
        } else {
            resultCh.put(runCallback(callback, w, r));
        }
        return httplib::Server::HandlerResponse::Handled;
    };

    // Declared after what the route uses, so the servers go first.
    std::vector<std::unique_ptr<Listener>> listeners;
    if (auto failure = listenOnLoopback(listeners, route, *portNumber)) return *failure;
    if (onListening) onListening();

    CallbackResult result = resultCh.take();
    listeners.clear();  // graceful shutdown; the browser's answer is sent by now
    return result;
}

Result<std::string> PageBox::lookup(std::string_view name) const {
    const std::filesystem::path path = dir_ / std::filesystem::path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, Error::system(errno, "open " + path.string())};
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return {{}, Error::system(errno, "read " + path.string())};
    return {std::move(content), {}};
}

const PageBox& templates() {
    static const PageBox box{std::filesystem::path(HtmlDir)};
    return box;
}

}  // namespace torvexauth::internal

namespace torvexauth::internal {

namespace {

// The subset of the WHATWG MIME sniffing rules that static pages need.
constexpr std::size_t kSniffLength = 512;

bool isWhitespaceOctet(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Octets that never occur in text (WHATWG "binary data byte").
bool isBinaryOctet(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// `data` begins with `tag`, letters compared without case, followed by a
// tag-terminating octet (a space or ">").
bool startsWithHtmlTag(std::string_view data, std::string_view tag) {
    if (data.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        const auto upper = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
        if (upper != static_cast<unsigned char>(tag[i])) return false;
    }
    const char end = data[tag.size()];
    return end == ' ' || end == '>';
}

bool looksLikeHtml(std::string_view data) {
    static constexpr std::string_view kTags[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
        "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
        "<!--",
    };
    std::size_t start = 0;
    while (start < data.size() && isWhitespaceOctet(static_cast<unsigned char>(data[start]))) {
        ++start;
    }
    data.remove_prefix(start);
    for (std::string_view tag : kTags) {
        if (startsWithHtmlTag(data, tag)) return true;
    }
    return false;
}

}  // namespace

std::string detectContentType(std::string_view content) {
    const std::string_view head = content.substr(0, kSniffLength);
    if (looksLikeHtml(head)) return "text/html; charset=utf-8";
    if (head.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
    for (char c : head) {
        if (isBinaryOctet(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// The status stays unset: httplib then answers 200, or 206 with the requested
// part when the request carries a Range header, and leaves out the body for
// HEAD.
void serveContent(httplib::Response& w, std::string content) {
    const std::string type = detectContentType(content);
    w.set_content(std::move(content), type.c_str());
}

namespace {

// The query of the request URL only: httplib also mixes the parameters of a
// form body into Request::params, which the redirect must not pick up. Split
// by hand because httplib's query parser keeps "+" instead of a space.
httplib::Params queryOf(const httplib::Request& r) {
    httplib::Params params;
    const std::size_t mark = r.target.find('?');
    if (mark == std::string::npos) return params;
    const std::string query = r.target.substr(mark + 1, r.target.find('#') - mark - 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            const std::string key = pair.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
            params.emplace(httplib::detail::decode_url(key, true),
                           httplib::detail::decode_url(value, true));
        }
        start = end + 1;
    }
    return params;
}

// The first value given for `key`, or empty text.
std::string firstValue(const httplib::Params& params, const std::string& key) {
    const auto it = params.find(key);  // a multimap keeps equal keys in order
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

Callback callbackHandler(std::string codeVerifier, const PageBox& pages) {
    return [codeVerifier = std::move(codeVerifier), &pages](
               httplib::Response& w, const httplib::Request& r) -> CallbackResult {
        const httplib::Params query = queryOf(r);
        const std::string code = firstValue(query, "code");
        const std::string error = firstValue(query, "error");
        const std::string description = firstValue(query, "error_description");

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
        Result<PKCEResponse> exchanged = getToken(code, codeVerifier);
        Result<std::string> page =
            pages.lookup(exchanged.err ? "sso_failed.html" : "sso_complete.html");
        serveContent(w, page.err ? std::string() : std::move(page.value));
        return {std::move(exchanged.value), std::move(exchanged.err)};
    };
}

}  // namespace torvexauth::internal
