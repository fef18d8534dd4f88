// Device I/O of the Linux stand-in: CreateFileA opens a card on the virtual
// driver, DeviceIoControl is one IOCTL request/reply on that connection, and
// CloseHandle closes it. Also the thread's last error.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/linux/device_io_testing.h"
#include "platform/linux/driver_socket.h"
#include "platform/linux/handles.h"
#include "platform/win32.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

std::atomic<int> replyTimeoutMilliseconds{10000};

// One opened card: the connection is the handle. One request/reply pair at a
// time goes over it, as Windows serializes synchronous I/O on one handle;
// other handles have their own. Callers take turns in the order they came:
// a thread that polls back to back would otherwise win a plain mutex again
// and again and keep a second thread's request (a keystroke) waiting.
struct DeviceConnection : PlatformObject {
    explicit DeviceConnection(int socket) : PlatformObject{HandleKind::Device}, fd(socket) {}
    int fd;  // -1 once the connection broke
    std::mutex mutex;  // guards the two turn counters
    std::condition_variable turnDone;
    std::uint64_t nextTurn = 0;
    std::uint64_t servingTurn = 0;
};

// The caller's turn on a device, from construction to destruction.
class DeviceTurn {
  public:
    explicit DeviceTurn(DeviceConnection* device) : device_(device) {
        std::unique_lock<std::mutex> lock(device_->mutex);
        const std::uint64_t mine = device_->nextTurn++;
        device_->turnDone.wait(lock, [&] { return device_->servingTurn == mine; });
    }
    ~DeviceTurn() {
        {
            std::lock_guard<std::mutex> lock(device_->mutex);
            ++device_->servingTurn;
        }
        device_->turnDone.notify_all();
    }
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;

  private:
    DeviceConnection* device_;
};

DeviceConnection* AsDevice(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* object = static_cast<PlatformObject*>(handle);
    if (object->kind != HandleKind::Device) return nullptr;
    return static_cast<DeviceConnection*>(object);
}

// Waits until fd is ready for `events` (or has failed, which the next
// send/recv reports); false when the deadline passed first.
bool WaitFor(int fd, short events, const driver_socket::Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, deadline.RemainingMilliseconds());
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

DWORD ConnectError(int error) {
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
        case ENAMETOOLONG:
            return ERROR_FILE_NOT_FOUND;  // nothing listens there
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;  // another user's driver
        default:
            return ERROR_DEVICE_NOT_CONNECTED;
    }
}

// One line on standard error, the first time only.
void WarnOfForeignDriver(const std::string& path, const std::string& uid) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    std::fprintf(stderr, "warning: ignoring the card driver at %s: it runs as user %s, not as this user\n",
                 path.c_str(), uid.c_str());
}

}  // namespace

void SetDeviceReplyTimeoutForTesting(int milliseconds) {
    replyTimeoutMilliseconds.store(milliseconds < 0 ? 0 : milliseconds);
}

namespace driver_socket {

Deadline::Deadline()
    : end_(std::chrono::steady_clock::now() +
           std::chrono::milliseconds(replyTimeoutMilliseconds.load())) {}

int Deadline::RemainingMilliseconds() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Round up, so a wait never ends before the deadline.
    return static_cast<int>(left.count()) + 1;
}

std::string SocketPath() {
    const char* configured = std::getenv("QVT550_DRIVER_SOCKET");
    if (configured != nullptr && configured[0] != '\0') return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/qvt550-driver.sock";
    }
    return "/tmp/qvt550-driver-" + std::to_string(getuid()) + ".sock";
}

int Connect(DWORD* error) {
    const std::string path = SocketPath();
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        *error = ERROR_FILE_NOT_FOUND;  // no socket can have this name
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return -1;
    }
    // A listener whose backlog is full makes connect wait; bound that wait
    // like every other.
    // (A zero timeval would mean no limit at all.)
    const int timeout = std::max(replyTimeoutMilliseconds.load(), 1);
    timeval limit{timeout / 1000, static_cast<suseconds_t>((timeout % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EISCONN) break;
        *error = ConnectError(errno);
        close(fd);
        return -1;
    }
    // Anyone may listen first on a name in /tmp. A driver of another user
    // would see every setting and keystroke sent to it, so it is no driver.
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (!known || (peer.uid != getuid() && peer.uid != 0)) {
        WarnOfForeignDriver(path, known ? std::to_string(peer.uid) : "unknown");
        close(fd);
        *error = ERROR_FILE_NOT_FOUND;  // as if nothing listened: the host has no cards
        return -1;
    }
    return fd;
}

bool SendAll(int fd, iovec* pieces, int count, const Deadline& deadline) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        msghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL: a driver that went away must not kill the process
        // with SIGPIPE.
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline)) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

bool ReceiveAll(int fd, void* buffer, std::size_t length, const Deadline& deadline) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        // A reply usually arrives whole: after its first bytes, the rest is
        // already there and needs no wait.
        const ssize_t received = recv(fd, at, length, MSG_DONTWAIT);
        if (received > 0) {
            at += received;
            length -= static_cast<std::size_t>(received);
            continue;
        }
        if (received == 0) return false;  // the driver closed the connection
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFor(fd, POLLIN, deadline)) return false;
    }
    return true;
}

bool ReceiveHeader(int fd, std::uint32_t* type, std::uint32_t* length, const Deadline& deadline) {
    std::uint8_t header[FRAME_HEADER_SIZE];
    if (!ReceiveAll(fd, header, sizeof(header), deadline)) return false;
    *type = GetU32(header);
    *length = GetU32(header + 4);
    return true;
}

}  // namespace driver_socket

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD errorCode) { lastError = errorCode; }

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    using namespace driver_socket;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::size_t length = std::strlen(fileName);
    if (length > MAX_BODY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }

    DWORD error = ERROR_SUCCESS;
    const int fd = Connect(&error);
    if (fd < 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    const Deadline deadline;
    std::uint8_t header[FRAME_HEADER_SIZE];
    PutU32(header, OPEN_REQUEST);
    PutU32(header + 4, static_cast<std::uint32_t>(length));
    iovec pieces[2] = {{header, sizeof(header)}, {const_cast<char*>(fileName), length}};
    std::uint32_t type = 0;
    std::uint32_t bodyLength = 0;
    std::uint8_t body[4];
    if (!SendAll(fd, pieces, 2, deadline) || !ReceiveHeader(fd, &type, &bodyLength, deadline) ||
        type != OPEN_REPLY || bodyLength != sizeof(body) ||
        !ReceiveAll(fd, body, sizeof(body), deadline)) {
        close(fd);
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return INVALID_HANDLE_VALUE;
    }
    error = GetU32(body);
    if (error != ERROR_SUCCESS) {
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    auto* device = new (std::nothrow) DeviceConnection(fd);
    if (device == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

// Runs on every call a card operation makes: no heap allocation, only the
// frame header and the reply's fixed words on the stack. The input goes out
// straight from the caller's buffer and the output comes straight into it.
BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    using namespace driver_socket;
    DeviceConnection* device = AsDevice(handle);
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only synchronous calls exist here; a byte count is mandatory for them,
    // as on Windows.
    if (overlapped != nullptr || bytesReturned == nullptr ||
        (inBuffer == nullptr && inBufferSize != 0) ||
        (outBuffer == nullptr && outBufferSize != 0) ||
        inBufferSize > MAX_BODY - 2 * sizeof(std::uint32_t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytesReturned = 0;

    const DeviceTurn turn(device);
    if (device->fd < 0) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }

    const Deadline deadline;
    std::uint8_t request[FRAME_HEADER_SIZE + 2 * sizeof(std::uint32_t)];
    PutU32(request, IOCTL_REQUEST);
    PutU32(request + 4, static_cast<std::uint32_t>(2 * sizeof(std::uint32_t) + inBufferSize));
    PutU32(request + 8, ioControlCode);
    PutU32(request + 12, outBufferSize);
    iovec pieces[2] = {{request, sizeof(request)}, {inBuffer, inBufferSize}};

    constexpr std::uint32_t fixedSize = 3 * sizeof(std::uint32_t);
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    std::uint8_t fixed[fixedSize];
    bool intact = SendAll(device->fd, pieces, 2, deadline) &&
                  ReceiveHeader(device->fd, &type, &length, deadline) && type == IOCTL_REPLY &&
                  length >= fixedSize && length <= MAX_BODY &&
                  length - fixedSize <= outBufferSize &&
                  ReceiveAll(device->fd, fixed, fixedSize, deadline);
    const std::uint32_t succeeded = intact ? GetU32(fixed) : 0;
    intact = intact && (succeeded == 0 || succeeded == 1) &&
             ReceiveAll(device->fd, outBuffer, length - fixedSize, deadline);
    if (!intact) {
        // The stream is out of step or gone: no later reply on it could be
        // trusted, so the handle stays broken.
        close(device->fd);
        device->fd = -1;
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }

    *bytesReturned = GetU32(fixed + 8);
    if (succeeded == 1) return TRUE;
    SetLastError(GetU32(fixed + 4));
    return FALSE;
}

bool CloseDeviceHandle(PlatformObject* object) {
    auto* device = static_cast<DeviceConnection*>(object);
    if (device->fd >= 0) close(device->fd);  // to the driver, this is CloseHandle
    delete device;
    return true;
}

BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* platformObject = static_cast<PlatformObject*>(object);
    switch (platformObject->kind) {
        case HandleKind::Device:
            return CloseDeviceHandle(platformObject) ? TRUE : FALSE;
        case HandleKind::Console:
            return TRUE;  // the standard streams stay open for the process
        case HandleKind::Mutex:
            return CloseMutexHandle(platformObject) ? TRUE : FALSE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
