// The Linux stand-in's side of the virtual driver protocol, against a driver
// whose every reply is bytes from the fuzz input: discovery and a few card
// operations on each card found must neither crash, read or write out of
// bounds, leak, nor hang (every wait is bounded by the shortened reply
// timeout).
//
// Input: a sequence of replies, each a u16 length (little-endian), a flag
// byte (bit 0: close the connection after this reply) and that many bytes,
// sent as they are to whichever request comes next.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/card_api.h"
#include "api/card_discovery.h"
#include "platform/linux/device_io_testing.h"
#include "tests/support/scratch.h"

namespace {

// A driver that answers late is a driver that does not answer; short, so a
// reply cut short costs little.
constexpr int REPLY_TIMEOUT_MS = 5;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_driver_client: %s (%s)\n", what, std::strerror(errno));
    std::abort();
}

struct Fixture {
    // Removed at exit: the fixture itself is never destroyed.
    qvttest::TempDir* folder = new qvttest::TempDir();
    std::string socketPath;
    int listener = -1;

    Fixture() {
        socketPath = folder->Child("driver.sock");
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 64) != 0) {
            Fail("listen");
        }
        ::setenv("QVT550_DRIVER_SOCKET", socketPath.c_str(), 1);
        SetDeviceReplyTimeoutForTesting(REPLY_TIMEOUT_MS);
        std::atexit([] { delete Get().folder; });
    }
    static Fixture& Get() {
        static Fixture* fixture = new Fixture();
        return *fixture;
    }
};

// Serves the connections of one input until told to stop: each complete
// request frame gets the next reply of the input.
class ScriptedDriver {
  public:
    ScriptedDriver(int listener, const std::uint8_t* data, std::size_t size)
        : listener_(listener), data_(data), size_(size) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) Fail("pipe2");
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedDriver() {
        const char byte = 1;
        if (::write(stop_[1], &byte, 1) != 1) Fail("write");
        thread_.join();
        for (const Connection& c : connections_) ::close(c.fd);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

  private:
    struct Connection {
        int fd;
        std::vector<std::uint8_t> pending;  // request bytes not yet answered
        bool open = true;
    };

    void Serve() {
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            std::vector<std::size_t> owners;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (!connections_[i].open) continue;
                fds.push_back({connections_[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                Fail("poll");
            }
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back({fd, {}, true});
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Connection& c = connections_[owners[i - 2]];
                std::uint8_t buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    ::shutdown(c.fd, SHUT_RDWR);
                    c.open = false;
                    continue;
                }
                c.pending.insert(c.pending.end(), buffer, buffer + n);
                AnswerComplete(c);
            }
        }
    }

    void AnswerComplete(Connection& c) {
        while (c.pending.size() >= 8) {
            const std::uint32_t length = c.pending[4] | c.pending[5] << 8 | c.pending[6] << 16 |
                                         static_cast<std::uint32_t>(c.pending[7]) << 24;
            if (c.pending.size() - 8 < length) return;
            c.pending.erase(c.pending.begin(), c.pending.begin() + 8 + length);
            if (at_ + 3 > size_) {  // the script is over: the driver goes away
                ::shutdown(c.fd, SHUT_RDWR);
                c.open = false;
                return;
            }
            std::size_t n = data_[at_] | data_[at_ + 1] << 8;
            const bool close = (data_[at_ + 2] & 1) != 0;
            at_ += 3;
            if (n > size_ - at_) n = size_ - at_;
            std::size_t sent = 0;
            while (sent < n) {
                const ssize_t w = ::send(c.fd, data_ + at_ + sent, n - sent, MSG_NOSIGNAL);
                if (w <= 0) break;  // the client has given up on this one
                sent += static_cast<std::size_t>(w);
            }
            at_ += n;
            if (close) {
                ::shutdown(c.fd, SHUT_RDWR);
                c.open = false;
                return;
            }
        }
    }

    int listener_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    int stop_[2] = {-1, -1};
    std::vector<Connection> connections_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fixture = Fixture::Get();
    ScriptedDriver driver(fixture.listener, data, size);

    CardList cards;
    DiscoverCards(cards);
    // A handful of cards is plenty; a reply may claim thousands.
    const std::size_t used = cards.size() < 4 ? cards.size() : 4;
    for (std::size_t i = 0; i < used; ++i) {
        const CardOsHandle handle = *cards[i];
        CardInfo info;
        std::memset(&info, 0, sizeof(info));
        info.length = static_cast<std::uint32_t>(CARD_INFO_SIZE);
        (void)CardGetDeviceInfo(handle, &info);
        IpConfiguration ip;
        if (CardGetIpConfiguration(handle, &ip) == CARD_OK) (void)CardSetIpConfiguration(handle, &ip);
        std::uint8_t output[CARD_TERMINAL_DATA_SIZE];
        std::uint32_t count = sizeof(output);
        (void)CardReadTerminalOutput(handle, output, &count);
        if (count > sizeof(output)) Fail("terminal output count above the capacity");
    }
    cards.clear();  // closes every handle
    return 0;
}
