#include "tests/platform/scripted_driver.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

bool ReadExact(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = recv(fd, at, length, 0);
        if (n > 0) {
            at += n;
            length -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

void PeerConnection::Send(const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away; that is its test's business
        at += static_cast<std::size_t>(n);
    }
}

void PeerConnection::Close() {
    if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

ScriptedDriver::ScriptedDriver(const std::string& socketPath, Script script)
    : path_(socketPath), script_(std::move(script)) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (listenFd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("cannot create the scripted driver's socket");
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd_, 16) != 0) {
        close(listenFd_);
        throw std::runtime_error("cannot listen on " + path_);
    }
    acceptor_ = std::thread(&ScriptedDriver::Accept, this);
}

ScriptedDriver::~ScriptedDriver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& connection : connections_) connection->Close();
    }
    shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    close(listenFd_);
    for (auto& server : servers_) server.join();
    unlink(path_.c_str());
}

void ScriptedDriver::Accept() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        auto connection = std::make_shared<PeerConnection>(fd, connections_.size());
        connections_.push_back(connection);
        servers_.emplace_back(&ScriptedDriver::Serve, this, connection);
    }
}

void ScriptedDriver::Serve(std::shared_ptr<PeerConnection> connection) {
    for (;;) {
        Bytes header(8);
        if (connection->Closed() || !ReadExact(connection->fd_, header.data(), header.size())) {
            break;
        }
        Frame frame{connection->Index(), ReadU32(header, 0), Bytes(ReadU32(header, 4))};
        if (!ReadExact(connection->fd_, frame.body.data(), frame.body.size())) break;
        if (frame.type == 2) connection->openedPath_.assign(frame.body.begin(), frame.body.end());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
        }
        script_(*connection, frame);
    }
    connection->Close();
    close(connection->fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    ++closedConnections_;
    changed_.notify_all();
}

std::vector<Frame> ScriptedDriver::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool ScriptedDriver::WaitForClosedConnections(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return closedConnections_ >= count; });
}

void AppendU32(Bytes& to, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        to.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint32_t ReadU32(const Bytes& from, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | from.at(offset + i);
    return value;
}

Bytes MakeFrame(std::uint32_t type, const Bytes& body) {
    Bytes frame;
    AppendU32(frame, type);
    AppendU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Bytes IoctlReply(std::uint32_t succeeded, std::uint32_t error, std::uint32_t bytesReturned,
                 const Bytes& output) {
    Bytes body;
    AppendU32(body, succeeded);
    AppendU32(body, error);
    AppendU32(body, bytesReturned);
    body.insert(body.end(), output.begin(), output.end());
    return MakeFrame(0x83, body);
}

Bytes OpenReply(std::uint32_t error) {
    Bytes body;
    AppendU32(body, error);
    return MakeFrame(0x82, body);
}

Bytes EnumerateReply(const std::vector<std::string>& paths) {
    Bytes body;
    AppendU32(body, static_cast<std::uint32_t>(paths.size()));
    for (const auto& path : paths) {
        AppendU32(body, static_cast<std::uint32_t>(path.size()));
        body.insert(body.end(), path.begin(), path.end());
    }
    return MakeFrame(0x81, body);
}

TempDir::TempDir() {
    char pattern[] = "/tmp/qvt-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Give back any permission a test took away, so the whole tree goes.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}
