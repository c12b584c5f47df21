// The browser flow under attack by another local user: while the real
// redirect comes in, other connections to the callback port trickle, stream
// endless request lines or headers, or just sit open by the hundred. The
// sign-in runs in a child process of its own (its memory is measured there, and
// a flow that never ends can be killed); the browser is curl following the
// stand-in provider's redirect, started only once the attack is in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "callback_harness.h"
#include "child_process.h"
#include "core/settings.h"
#include "provider_fixture.h"
#include "torvexauth/pkce.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;

// The fixture names this script as the browser. The test waits for the file in
// TORVEX_TEST_LAUNCHED to appear before it starts the load, and creates the file in TORVEX_TEST_GO
// only once the load has settled in.
const std::string kGatedBrowser = std::string(TORVEX_SIGNIN_TEST_DIR) + "/gated_browser.sh";

// Idle only opens connections and never sends. Trickle sends one octet every three seconds.
// EndlessHeaders sends a whole request line, then blocks of header lines without end.
// EndlessRequestLine sends "GET /" and then 64 KiB runs of 'a'.
enum class Behaviour { Trickle, EndlessHeaders, EndlessRequestLine, Idle };

// Runs one attack on both loopback addresses until stopped. A connection the
// server closes is opened again at once, as a determined attacker would.
class Attacker {
  public:
    Attacker(Behaviour behaviour, int perAddress) : behaviour_(behaviour) {
        for (int i = 0; i < perAddress; ++i) {
            for (bool v6 : {false, true})
                conns_.push_back({connectLoopback(v6, kCallbackPort), {}, 0, v6});
        }
        thread_ = std::thread([this] { run(); });
    }
    // Not copyable: the thread captures this, and the destructor closes every descriptor.
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;
    // stop_ is set before the join so that run() leaves its loop. The descriptors are closed only
    // after the join, so the thread never touches one that is already closed.
    ~Attacker() {
        stop_ = true;
        thread_.join();
        for (const Conn& c : conns_) ::close(c.fd);
    }

  private:
    // For Trickle, sent is the position in the request line. For the endless behaviours, only zero
    // versus non-zero matters: it records whether the opening part has gone out. v6 keeps the
    // address family for reconnects.
    struct Conn {
        int fd;
        std::chrono::steady_clock::time_point lastSend;
        std::size_t sent;
        bool v6;
    };

    // Builds headers from 112-octet "X-Filler" lines until it reaches at least 64 KiB: 586 lines,
    // 65,632 octets.
    void run() {
        const std::string flood(64 * 1024, 'a');
        std::string headers;
        while (headers.size() < flood.size())
            headers += "X-Filler: " + std::string(100, 'h') + "\r\n";
        // Whatever the server answers is read into this buffer and thrown away; the read only
        // detects a closed connection.
        char scratch[4096];
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (Conn& c : conns_) {
                // A closed connection reads as end of file: open it again.
                const ssize_t got = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                // EAGAIN and EWOULDBLOCK mean the connection is still open, and so do ENOTCONN and
                // EINPROGRESS while a connect is pending. Idle connections that the server cuts
                // are left as they are, so their number can only shrink.
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                                 errno != ENOTCONN && errno != EINPROGRESS)) {
                    if (behaviour_ == Behaviour::Idle) continue;
                    ::close(c.fd);
                    // The new connection starts with sent at zero, so its request begins again
                    // from the first octet.
                    c = {connectLoopback(c.v6, kCallbackPort), {}, 0, c.v6};
                    continue;
                }
                send(c, now, flood, headers);
            }
            // Trickle's rate is set by its own three-second gate; 50 ms is just the polling step.
            // The other behaviours loop every millisecond to keep the socket buffers full.
            std::this_thread::sleep_for(behaviour_ == Behaviour::Trickle ? 50ms : 1ms);
        }
    }

    // MSG_DONTWAIT keeps a full socket buffer from stalling the loop over every connection.
    // MSG_NOSIGNAL turns a write to a cut connection into an error instead of a SIGPIPE that would
    // end the test process.
    void send(Conn& c, std::chrono::steady_clock::time_point now, const std::string& flood,
              const std::string& headers) {
        static constexpr std::string_view kLine = "GET /oauth/callback?code=x HTTP/1.1\r\n";
        switch (behaviour_) {
            case Behaviour::Idle:
                return;
            case Behaviour::Trickle:
                // One octet of a request every three seconds.
                if (now - c.lastSend < 3s) return;
                // kLine is 37 octets, so at sent 37 the request line starts over at 'G'. sent only
                // advances when the octet was taken, so a refused octet is tried again on the next
                // pass.
                if (::send(c.fd, kLine.data() + c.sent % kLine.size(), 1,
                           MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
                    ++c.sent;
                    c.lastSend = now;
                }
                return;
            case Behaviour::EndlessHeaders:
                // The request line goes first on its own pass; header blocks follow on every later
                // pass.
                if (c.sent == 0) {
                    if (::send(c.fd, kLine.data(), kLine.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                        c.sent = kLine.size();
                    }
                    return;
                }
                (void)::send(c.fd, headers.data(), headers.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                return;
            case Behaviour::EndlessRequestLine:
                if (c.sent == 0) {
                    if (::send(c.fd, "GET /", 5, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) c.sent = 5;
                    return;
                }
                (void)::send(c.fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                return;
        }
    }

    const Behaviour behaviour_;
    std::vector<Conn> conns_;
    // Atomic because the destructor writes it from another thread while run() reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The peak resident memory of a process so far, in KiB.
long peakKiB(const std::string& pid = "self") {
    // The VmHWM line holds spaces, a number and " kB". std::stol skips the leading spaces and
    // stops at the unit. -1 means the file could not be read or has no such line.
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

class CallbackUnderAttack : public ProviderTest {
  protected:
    // A fixed callback port lets the load be aimed at kCallbackPort before the flow's server is
    // reached.
    bool fixedPort() const override { return true; }
    TempDir dir_;
    std::string launched_ = dir_ / "launched";
    std::string go_ = dir_ / "go";
    ScopedEnv browser_{"TORVEX_BROWSER", kGatedBrowser};
    ScopedEnv launchedEnv_{"TORVEX_TEST_LAUNCHED", launched_};
    ScopedEnv goEnv_{"TORVEX_TEST_GO", go_};
    ScopedEnv followEnv_{"TORVEX_TEST_FOLLOW", TORVEX_FOLLOW_REDIRECTS_BROWSER};
    ScopedEnv noColor_{"NO_COLOR", "1"};
};

TEST_F(CallbackUnderAttack, TheRedirectIsAnsweredAndTheFlowEndsPromptly) {
    const struct {
        const char* name;
        std::optional<Behaviour> behaviour = std::nullopt;
        int perAddress = 0;
    } attacks[] = {
        {.name = "no attack (baseline)"},
        {.name = "slow clients on both addresses",
         .behaviour = Behaviour::Trickle,
         .perAddress = 8},
        {.name = "a slow client open at hand-over",
         .behaviour = Behaviour::Trickle,
         .perAddress = 1},
        {.name = "endless headers", .behaviour = Behaviour::EndlessHeaders, .perAddress = 1},
        {.name = "an endless request line",
         .behaviour = Behaviour::EndlessRequestLine,
         .perAddress = 1},
        {.name = "1,500 idle connections", .behaviour = Behaviour::Idle, .perAddress = 750},
    };
    // Generous: unattacked, the sign-in takes well under a second here.
    constexpr auto kFinishBound = 15s;
    // A row fails when its peak exceeds the first finished row's peak by 64 MiB or more.
    constexpr long kGrowthBoundKiB = 64 * 1024;
    long baselineKiB = -1;

    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        // The files of the previous row are removed, so that neither wait is satisfied by stale
        // files.
        std::filesystem::remove(launched_);
        std::filesystem::remove(go_);
        ChildProcess signIn([](ChildLink&) {
            const Result<PKCEResponse> result = RunPKCE(ApiAudience);
            std::printf("\npeak_kib=%ld\n", peakKiB());
            // The child exits 0 only with no error and a non-empty access token. The peak is
            // printed after the flow, so it covers all of it.
            return result.err || result.value.AccessToken.empty() ? 1 : 0;
        });
        // From here on the flow has got as far as launching the browser, so the load starts
        // against a flow already under way.
        ASSERT_TRUE(waitForFile(launched_, 60s)) << "the browser was never launched";

        std::optional<Attacker> attacker;
        if (attack.behaviour) attacker.emplace(*attack.behaviour, attack.perAddress);
        std::this_thread::sleep_for(1s);  // the attack settles in
        std::ofstream(go_).close();
        // Timing starts at the go file, that is, from the redirect's release, not from the child's
        // start.
        const auto start = std::chrono::steady_clock::now();
        while (!signIn.finished() && std::chrono::steady_clock::now() - start < kFinishBound) {
            std::this_thread::sleep_for(10ms);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        const bool finished = signIn.finished();
        // A child that is still running is measured through its /proc entry before it is killed; a
        // finished child reports its own peak.
        const long peakSoFar = finished ? -1 : peakKiB(std::to_string(signIn.pid()));
        if (!finished) signIn.kill(SIGKILL);
        // The load is stopped only after the child has ended or been killed, so it lasts through
        // the whole flow.
        attacker.reset();
        const ChildExit exit = signIn.wait();

        EXPECT_TRUE(finished)
            << "the sign-in did not finish within "
            << std::chrono::duration_cast<std::chrono::seconds>(kFinishBound).count()
            << " s of the redirect (peak so far " << peakSoFar << " KiB)";
        if (!finished) continue;
        EXPECT_TRUE(exit.exited && exit.code == 0) << exit.output;
        // The last marker is taken, in case earlier output contains the same text. The offset 9 is
        // the length of "peak_kib=".
        const std::size_t mark = exit.output.rfind("peak_kib=");
        ASSERT_NE(mark, std::string::npos) << exit.output;
        const long peak = std::stol(exit.output.substr(mark + 9));
        // The baseline row runs first, so it sets the baseline when it finishes; otherwise the
        // first row that finishes does.
        if (baselineKiB < 0) baselineKiB = peak;
        EXPECT_LT(peak - baselineKiB, kGrowthBoundKiB) << "peak " << peak << " KiB";
        std::cerr << attack.name << ": finished in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms, peak " << peak << " KiB (baseline " << baselineKiB << " KiB)\n";
    }
}

}  // namespace
}  // namespace torvexauth::test
