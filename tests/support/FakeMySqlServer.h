#pragma once
// A tiny stand-in for a MySQL/MariaDB server on 127.0.0.1, for what no real server
// does on request: it asks for a login method of the test's choice and records every
// byte a client sends (to prove a password never arrives), or it stops answering
// altogether, as a hung server does.
//
// It speaks just enough of the protocol: the greeting (without TLS), the client's
// answer, an optional switch of login method, then OK to every command but COM_QUIT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeMySqlServer {
public:
    // Which login method the server asks for.
    enum class Login {
        Native,             // mysql_native_password (a challenge; the password never travels)
        ClearInGreeting,    // mysql_clear_password named in the greeting
        ClearBySwitch,      // mysql_native_password first, then a switch to mysql_clear_password
        DialogBySwitch,     // a switch to the "dialog" method with a password question
        Sha2InGreeting,     // caching_sha2_password named in the greeting
    };

    explicit FakeMySqlServer(Login login) : login_(login)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { Run(); });
    }

    ~FakeMySqlServer()
    {
        stop_ = true;
        if (wake_[1] >= 0) {
            const char c = 0;
            [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        }
        if (thread_.joinable())
            thread_.join();
        for (auto& [fd, conn] : conns_)
            ::close(fd);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    FakeMySqlServer(const FakeMySqlServer&) = delete;
    FakeMySqlServer& operator=(const FakeMySqlServer&) = delete;

    unsigned int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // From now on the server neither accepts (the system still completes TCP
    // handshakes into the backlog) nor answers on open connections.
    void Hang() { hung_ = true; }

    // Everything every client has sent so far, concatenated.
    std::string Received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // Logins that got an OK, and COM_CHANGE_USER commands answered.
    int Logins() const { return logins_; }
    int ChangeUsers() const { return changeUsers_; }

private:
    struct Conn {
        std::string in;   // bytes not yet taken as packets
        int stage = 0;    // 0: awaiting the login answer, 1: awaiting the switched answer, 2: commands
    };

    static std::string Packet(uint8_t seq, const std::string& payload)
    {
        std::string p(4, '\0');
        p[0] = static_cast<char>(payload.size() & 0xff);
        p[1] = static_cast<char>((payload.size() >> 8) & 0xff);
        p[2] = static_cast<char>((payload.size() >> 16) & 0xff);
        p[3] = static_cast<char>(seq);
        return p + payload;
    }

    static std::string Le(uint32_t v, int bytes)
    {
        std::string s;
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    }

    static std::string Ok() { return std::string("\x00\x00\x00\x02\x00\x00\x00", 7); }

    std::string Greeting() const
    {
        const std::string scramble = "abcdefghijklmnopqrst"; // 20 bytes
        const uint32_t caps = 0x00000001 | 0x00000004 | 0x00000008 | 0x00000200 | 0x00002000 | 0x00008000
            | 0x00010000 | 0x00020000 | 0x00080000 | 0x00200000; // no CLIENT_SSL: a plain connection
        std::string g;
        g += '\x0a';
        g += std::string("5.5.5-10.11.0-fake") + '\0';
        g += Le(7, 4);
        g += scramble.substr(0, 8) + '\0';
        g += Le(caps & 0xffff, 2);
        g += '\x2d';
        g += Le(2, 2);
        g += Le(caps >> 16, 2);
        g += static_cast<char>(21);
        g += std::string(10, '\0');
        g += scramble.substr(8) + '\0';
        const char* method = login_ == Login::ClearInGreeting ? "mysql_clear_password"
            : login_ == Login::Sha2InGreeting                 ? "caching_sha2_password"
                                                              : "mysql_native_password";
        g += std::string(method) + '\0';
        return Packet(0, g);
    }

    void Send(int fd, const std::string& bytes)
    {
        [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Handles one whole packet; false to drop the connection.
    bool Handle(int fd, Conn& c, uint8_t seq, const std::string& payload)
    {
        if (c.stage == 0) {
            if (login_ == Login::ClearBySwitch) {
                c.stage = 1;
                Send(fd, Packet(seq + 1, std::string("\xfe") + "mysql_clear_password" + '\0'));
                return true;
            }
            if (login_ == Login::DialogBySwitch) {
                c.stage = 1;
                Send(fd, Packet(seq + 1, std::string("\xfe") + "dialog" + '\0' + "\x05Password: "));
                return true;
            }
        }
        if (c.stage < 2) {
            c.stage = 2;
            ++logins_;
            Send(fd, Packet(seq + 1, Ok()));
            return true;
        }
        const uint8_t command = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
        if (command == 0x01) // COM_QUIT
            return false;
        if (command == 0x11)
            ++changeUsers_;
        Send(fd, Packet(seq + 1, Ok()));
        return true;
    }

    void Run()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            if (!hung_) {
                fds.push_back({listener_, POLLIN, 0});
                for (auto& [fd, conn] : conns_)
                    fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (stop_ || hung_)
                continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (fds[i].fd == listener_) {
                    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        conns_[fd] = Conn{};
                        Send(fd, Greeting());
                    }
                    continue;
                }
                Read(fds[i].fd);
            }
        }
    }

    void Read(int fd)
    {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            conns_.erase(fd);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buf, static_cast<size_t>(n));
        }
        Conn& c = conns_[fd];
        c.in.append(buf, static_cast<size_t>(n));
        while (c.in.size() >= 4) {
            const size_t len = static_cast<uint8_t>(c.in[0]) | (static_cast<uint8_t>(c.in[1]) << 8)
                | (static_cast<size_t>(static_cast<uint8_t>(c.in[2])) << 16);
            if (c.in.size() < 4 + len)
                break;
            const auto seq = static_cast<uint8_t>(c.in[3]);
            const std::string payload = c.in.substr(4, len);
            c.in.erase(0, 4 + len);
            if (!Handle(fd, c, seq, payload)) {
                ::close(fd);
                conns_.erase(fd);
                return;
            }
        }
    }

    Login login_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    unsigned int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_{false};
    std::atomic<int> logins_{0};
    std::atomic<int> changeUsers_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::map<int, Conn> conns_; // only the server thread touches these
};

} // namespace testsupport
