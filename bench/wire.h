#pragma once
// The least a client of the virtual card driver can do: plain blocking
// syscalls on the driver's Unix socket, fixed buffers, no deadline, no
// checks beyond the frame types. The floors of the benchmarks are built from
// it, so whatever qvtctl spends beyond these calls is its own cost.

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/card_api.h"
#include "protocol/driver_protocol.h"

namespace wire {

using namespace driver_protocol;

constexpr std::size_t PACKET = 600;
constexpr std::size_t TERMINAL_DATA = 24;    // packet offset of the terminal bytes
constexpr std::size_t TERMINAL_COUNT = 280;  // packet offset of their count

inline std::uint32_t Get(const void* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));  // little-endian hosts only
    return value;
}

inline void Put(void* at, std::uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

// Where the driver listens, as every client of it looks.
inline void SocketPath(char* out, std::size_t capacity) {
    std::snprintf(out, capacity, "%s", DriverSocketPath().c_str());
}

inline int Connect(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path, length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool ReadAll(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// One request (frame header, `head` and `tail` as its body) and its reply:
// the reply body goes to `reply`, at most `capacity` bytes of it. Returns the
// reply body's length, or -1 when the exchange failed or the reply does not fit.
inline long Exchange(int fd, std::uint32_t type, const void* head, std::size_t headLength,
                     const void* tail, std::size_t tailLength, void* reply,
                     std::size_t capacity) {
    std::uint32_t frame[2] = {type, static_cast<std::uint32_t>(headLength + tailLength)};
    iovec pieces[3] = {{frame, sizeof(frame)},
                       {const_cast<void*>(head), headLength},
                       {const_cast<void*>(tail), tailLength}};
    const std::size_t total = sizeof(frame) + headLength + tailLength;
    if (writev(fd, pieces, 3) != static_cast<ssize_t>(total)) return -1;
    if (!ReadAll(fd, frame, sizeof(frame))) return -1;
    if (frame[0] != (type | REPLY_FLAG) || frame[1] > capacity) return -1;
    if (!ReadAll(fd, reply, frame[1])) return -1;
    return static_cast<long>(frame[1]);
}

// The reply of one IOCTL: its three words, then up to 600 output bytes.
struct IoctlReply {
    std::uint32_t succeeded;
    std::uint32_t error;
    std::uint32_t bytesReturned;
    std::uint8_t output[PACKET];
};

// One device-control call with a 600-byte request; true when the driver
// completed it with 600 bytes and status 0.
inline bool Ioctl(int fd, std::uint32_t code, const std::uint8_t* request, IoctlReply* reply) {
    const std::uint32_t words[2] = {code, static_cast<std::uint32_t>(PACKET)};
    const long length =
        Exchange(fd, IOCTL_REQUEST, words, sizeof(words), request, PACKET, reply, sizeof(*reply));
    return length == static_cast<long>(sizeof(*reply)) && reply->succeeded == 1 &&
           reply->bytesReturned == PACKET && Get(reply->output + 12) == 0;
}

// A request packet's header: size 600, word 4 zero, status 0, constant 100.
inline void RequestHeader(std::uint8_t* request) {
    Put(request, static_cast<std::uint32_t>(PACKET));
    Put(request + 4, 0);
    Put(request + 12, 0);
    Put(request + 20, 100);
}

// Opens card `path` (an enumerated device path without the suffix) on a new
// connection; -1 when it cannot be opened.
inline int Open(const char* socketPath, const char* path, std::size_t length) {
    const int fd = Connect(socketPath);
    if (fd < 0) return -1;
    std::uint32_t error = 1;
    if (Exchange(fd, OPEN_REQUEST, path, length, INTERFACE_SUFFIX, sizeof(INTERFACE_SUFFIX) - 1, &error, sizeof(error)) != 4 ||
        error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Enumerates the card interfaces into `list` (the ENUMERATE reply body) and
// opens each on a connection of its own, handing the connections to
// `opened`, in order, as discovery does before any command runs. Returns the
// number of interfaces listed, -1 when the driver did not answer.
template <typename Opened>
inline long OpenEveryCard(const char* socketPath, std::uint8_t* list, std::size_t capacity,
                          Opened opened) {
    const int fd = Connect(socketPath);
    if (fd < 0) return -1;
    const long length = Exchange(fd, ENUMERATE_REQUEST, CARD_INTERFACE_CLASS_BYTES,
                                 sizeof(CARD_INTERFACE_CLASS_BYTES), nullptr, 0, list, capacity);
    close(fd);
    if (length < 4) return -1;
    const std::uint32_t count = Get(list);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count && at + 4 <= static_cast<std::size_t>(length); ++i) {
        const std::uint32_t n = Get(list + at);
        at += 4;
        if (n > static_cast<std::size_t>(length) - at) break;
        const int card = Open(socketPath, reinterpret_cast<const char*>(list + at), n);
        at += n;
        if (card >= 0) opened(card);
    }
    return static_cast<long>(count);
}

// Opens the first enumerated card; -1 when there is none.
inline int OpenFirstCard(const char* socketPath) {
    static std::uint8_t body[MAX_BODY];
    const int fd = Connect(socketPath);
    if (fd < 0) return -1;
    const long length = Exchange(fd, ENUMERATE_REQUEST, CARD_INTERFACE_CLASS_BYTES, sizeof(CARD_INTERFACE_CLASS_BYTES), nullptr, 0, body,
                                 sizeof(body));
    close(fd);
    if (length < 8 || Get(body) == 0) return -1;
    const std::uint32_t n = Get(body + 4);
    if (n > static_cast<std::uint32_t>(length) - 8) return -1;
    return Open(socketPath, reinterpret_cast<const char*>(body + 8), n);
}

}  // namespace wire
