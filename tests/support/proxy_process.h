// Real proxy servers for tests, each a child process on a free loopback port
// with its own configuration and log file in a temporary folder:
//
//     auto proxy = ProxyProcess::httpConnect();          // HTTP, CONNECT tunnels
//     auto socks = ProxyProcess::socks5("user", "pw");    // SOCKS5, with login
//     setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
//     ... EXPECT_NE(proxy.log().find("CONNECT " + host), npos);
//
// The programs are looked up on PATH. The child is stopped and reaped when
// the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"
#include "test_env.h"

extern char** environ;

namespace torvexauth::test {

class ProxyProcess {
  public:
    // An HTTP proxy that tunnels https through CONNECT, optionally asking for
    // a user name and password (Basic). Its log names every request line.
    static ProxyProcess httpConnect(const std::string& user = {},
                                    const std::string& password = {}) {
        ProxyProcess proxy;
        const std::string config = *proxy.dir_ / "proxy.conf";
        std::string text = "Port " + std::to_string(proxy.port_) +
                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Connect\nLogFile \"" +
                           proxy.logPath_ + "\"\n";
        if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
        writeFile(config, text);
        proxy.start({"tinyproxy", "-d", "-c", config});
        return proxy;
    }

    // A SOCKS5 proxy, optionally asking for a user name and password. Its
    // log names every target it connected to.
    static ProxyProcess socks5(const std::string& user = {}, const std::string& password = {}) {
        ProxyProcess proxy;
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(proxy.port_)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        proxy.start(argv);
        return proxy;
    }

    ProxyProcess(ProxyProcess&& other) noexcept
        : dir_(std::move(other.dir_)),
          port_(other.port_),
          pid_(other.pid_),
          logPath_(std::move(other.logPath_)),
          scheme_(std::move(other.scheme_)) {
        other.pid_ = -1;
    }
    ProxyProcess& operator=(ProxyProcess&&) = delete;
    ~ProxyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>", with the
    // given user information (e.g. "user:pw@") after the "//".
    std::string url(const std::string& userInfo = {}) const {
        return scheme_ + "://" + userInfo + "127.0.0.1:" + std::to_string(port_);
    }
    std::string log() const { return readFile(logPath_); }

  private:
    ProxyProcess() : dir_(std::make_unique<TempDir>()), port_(freeLoopbackPort()) {
        logPath_ = *dir_ / "proxy.log";
    }

    void start(const std::vector<std::string>& args) {
        scheme_ = args[0] == "microsocks" ? "socks5" : "http";
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The SOCKS proxy logs on its output; the HTTP proxy appends to the
        // same file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!acceptsConnections(port_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error(args[0] + " ended at start: " + log());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(args[0] + " does not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string logPath_;
    std::string scheme_;
};

}  // namespace torvexauth::test
