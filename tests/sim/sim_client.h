#pragma once
// A raw client of the virtual driver protocol, and a Server on a private
// socket, for the tests of qvtsim.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/card_api.h"
#include "api/control_packet.h"
#include "sim/scenario.h"
#include "sim/sim_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline const std::uint8_t kCardClass[16] = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                                            0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
inline const char kSuffix[] = "\\HALVERON\\550API";

inline void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint32_t Get32(const Bytes& in, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | in.at(offset + static_cast<std::size_t>(i));
    return value;
}

inline Bytes Word(std::uint32_t value) {
    Bytes out;
    Put32(out, value);
    return out;
}

using qvttest::TempDir;

struct Reply {
    bool ok = false;  // false: the connection ended instead
    std::uint32_t type = 0;
    Bytes body;
};

struct IoctlResult {
    bool ok = false;  // false: no reply, the connection ended
    std::uint32_t succeeded = 0;
    std::uint32_t error = 0;
    std::uint32_t bytesReturned = 0;
    Bytes output;
    std::uint32_t Word(std::size_t offset) const { return Get32(output, offset); }
};

class Client {
  public:
    explicit Client(const std::string& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Close();
        Guard();
    }
    explicit Client(std::uint16_t tcpPort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(tcpPort);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Close();
        Guard();
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool SendRaw(const Bytes& bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
    }
    bool Send(std::uint32_t type, const Bytes& body) {
        Bytes message;
        Put32(message, type);
        Put32(message, static_cast<std::uint32_t>(body.size()));
        message.insert(message.end(), body.begin(), body.end());
        return SendRaw(message);
    }
    Reply Receive() {
        Reply reply;
        Bytes header(8);
        if (!ReadAll(header)) return reply;
        reply.type = Get32(header, 0);
        reply.body.resize(Get32(header, 4));
        reply.ok = ReadAll(reply.body);
        return reply;
    }
    // Whether a byte or the end arrives within `ms` milliseconds.
    bool Readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, ms) > 0;
    }
    // True when the server has closed the connection (EOF, no more bytes).
    bool ClosedByServer() {
        std::uint8_t byte;
        return fd_ >= 0 && ::recv(fd_, &byte, 1, 0) == 0;
    }

    // Over TCP a server that closes with bytes unread resets the connection
    // instead: either way no reply came and the connection is over.
    bool EndedByServer() {
        std::uint8_t byte;
        if (fd_ < 0) return false;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::vector<std::string> Enumerate(const std::uint8_t* guid = kCardClass) {
        std::vector<std::string> paths;
        if (!Send(1, Bytes(guid, guid + 16))) return paths;
        const Reply reply = Receive();
        if (!reply.ok || reply.type != 0x81) return paths;
        std::size_t at = 4;
        for (std::uint32_t i = 0; i < Get32(reply.body, 0); ++i) {
            const std::uint32_t n = Get32(reply.body, at);
            paths.emplace_back(reply.body.begin() + static_cast<long>(at) + 4,
                               reply.body.begin() + static_cast<long>(at + 4 + n));
            at += 4 + n;
        }
        return paths;
    }
    // AUTH with `token`: true when accepted.
    bool Auth(const std::string& token) {
        if (!Send(4, Bytes(token.begin(), token.end()))) return false;
        const Reply reply = Receive();
        return reply.ok && reply.type == 0x84 && reply.body == Word(0);
    }
    // The Win32 error of the open (0: opened), or -1 when no reply came.
    long Open(const std::string& path) {
        if (!Send(2, Bytes(path.begin(), path.end()))) return -1;
        const Reply reply = Receive();
        if (!reply.ok || reply.type != 0x82 || reply.body.size() != 4) return -1;
        return Get32(reply.body, 0);
    }
    // Enumerates and opens card `index`.
    bool OpenCard(std::size_t index) {
        const auto paths = Enumerate();
        return index < paths.size() && Open(paths[index] + kSuffix) == 0;
    }

    IoctlResult Ioctl(std::uint32_t code, const Bytes& input, std::uint32_t capacity = 600) {
        Bytes body;
        Put32(body, code);
        Put32(body, capacity);
        body.insert(body.end(), input.begin(), input.end());
        IoctlResult result;
        if (!Send(3, body)) return result;
        const Reply reply = Receive();
        if (!reply.ok || reply.type != 0x83 || reply.body.size() < 12) return result;
        result.ok = true;
        result.succeeded = Get32(reply.body, 0);
        result.error = Get32(reply.body, 4);
        result.bytesReturned = Get32(reply.body, 8);
        result.output.assign(reply.body.begin() + 12, reply.body.end());
        return result;
    }

  private:
    bool ReadAll(Bytes& data) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < data.size()) {
            const ssize_t n = ::recv(fd_, data.data() + done, data.size() - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }
    // A test never hangs on a server that does not answer.
    void Guard() {
        if (fd_ < 0) return;
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    int fd_ = -1;
};

// A 600-byte request packet with a proper header and `payload` at offset 24.
inline Bytes Request(const Bytes& payload = {}) {
    Bytes packet(CONTROL_PACKET_SIZE, 0);
    packet[0] = 600 & 0xFF;
    packet[1] = 600 >> 8;
    packet[20] = 100;
    std::copy(payload.begin(), payload.end(), packet.begin() + 24);
    return packet;
}

// A Server on a private socket, serving a scenario given as JSON text.
struct Sim {
    TempDir dir;
    std::string socket = dir.path() + "/driver.sock";
    qvtsim::Server server;

    explicit Sim(const std::string& json = "")
        : server(json.empty() ? qvtsim::BuiltInScenario() : qvtsim::ParseScenario(json, "test.json")) {
        server.ListenUnix(socket);
        server.Start();
    }
    std::unique_ptr<Client> Open(std::size_t card = 0) {
        auto client = std::make_unique<Client>(socket);
        if (!client->OpenCard(card)) client->Close();
        return client;
    }
};

}  // namespace simtest
