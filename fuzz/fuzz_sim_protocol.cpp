// Arbitrary byte streams sent to qvtsim's protocol server on one connection:
// the server must neither crash, hang nor leak, must close that connection
// once the client has, and must go on serving others: after every input a
// fresh ENUMERATE on a new connection has to be answered with both cards.
// Each input goes once over the Unix socket and once over TCP, where the
// server wants AUTH with TOKEN first (seeds beginning with it reach the rest).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/sim_server.h"
#include "tests/support/scratch.h"

namespace {

// No log files: a fuzzed CardGetLogFiles may name any folder of the host, and
// must find nothing to write there. Card 1 answers two operations with the
// faults that end or stall a connection.
const char SCENARIO[] = R"({"cards":[
  {"devicePath":"\\\\?\\pci#qvt550#0","logFiles":{}},
  {"devicePath":"\\\\?\\pci#qvt550#1","logFiles":{},
   "faults":[{"operation":"CardGetLoad","noReply":true},
             {"operation":"CardGetTemperatures","disconnect":true},
             {"operation":"CardGetMacAddresses","after":1,"lastError":0}]}]})";

constexpr char TOKEN[] = "fuzz-token";

// Far above any answer the server owes; only a hang gets near it.
constexpr auto LIMIT = std::chrono::seconds(5);

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_sim_protocol: %s (%s)\n", what, std::strerror(errno));
    std::abort();
}

struct Fixture {
    // Removed at exit: the fixture itself is never destroyed.
    qvttest::TempDir* folder = new qvttest::TempDir();
    std::string socketPath;
    std::shared_ptr<const qvtsim::Scenario> scenario;

    Fixture() {
        socketPath = folder->Child("driver.sock");
        scenario = qvtsim::ParseScenario(SCENARIO, "fuzz scenario");
        std::atexit([] { delete Get().folder; });
    }
    static Fixture& Get() {
        static Fixture* fixture = new Fixture();
        return *fixture;
    }
};

int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Fail("the server no longer accepts connections");
    }
    return fd;
}

int ConnectTcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        Fail("the server no longer accepts TCP connections");
    }
    return fd;
}

// Sends everything and then half-closes, reading whatever comes back at the
// same time; returns the bytes received once the server has closed its end.
std::vector<std::uint8_t> Exchange(int fd, const std::uint8_t* data, std::size_t size,
                                   bool waitForClose, std::size_t wanted = 0) {
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    std::vector<std::uint8_t> received;
    std::size_t sent = 0;
    bool writing = true;
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        if (!waitForClose && received.size() >= wanted) return received;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) Fail("the server neither answered nor closed the connection");
        pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        if (writing && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // The server may close a connection it finds malformed before
            // it has read everything: that is an end, not a failure.
            if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
            if (sent == size) writing = false;
            if (!writing && waitForClose) ::shutdown(fd, SHUT_WR);
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (!waitForClose) Fail("the server closed a well-formed connection");
                return received;
            }
        }
    }
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ENUMERATE of the card class on a new connection: the reply must list both
// cards.
void CheckStillServing(const std::string& socketPath) {
    static const std::uint8_t cardClass[16] = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                                               0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
    std::vector<std::uint8_t> request;
    PutU32(request, 1);
    PutU32(request, sizeof(cardClass));
    request.insert(request.end(), cardClass, cardClass + sizeof(cardClass));
    const int fd = Connect(socketPath);
    const std::vector<std::uint8_t> reply =
        Exchange(fd, request.data(), request.size(), false, 12);
    if (GetU32(reply.data()) != 0x81 || GetU32(reply.data() + 8) != 2) {
        Fail("ENUMERATE after the input was not answered with both cards");
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fixture = Fixture::Get();
    // A server per input, so that no card state carries over from one input
    // to the next and every finding replays alone.
    qvtsim::Server server(fixture.scenario);
    server.KeepRequests(false);
    server.ListenUnix(fixture.socketPath);
    const std::uint16_t port = server.ListenTcp(0, TOKEN);
    server.Start();

    for (const int fd : {Connect(fixture.socketPath), ConnectTcp(port)}) {
        Exchange(fd, data, size, true);
        ::close(fd);
        CheckStillServing(fixture.socketPath);
    }
    server.Stop();
    return 0;
}
