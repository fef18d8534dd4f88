#include "tests/support/scripted_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qvttest {

namespace {

bool ReadFull(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = ::recv(fd, at, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void AppendU32(Bytes& to, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) to.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t ReadU32(const Bytes& from, std::size_t offset) {
    if (offset + 4 > from.size()) throw std::out_of_range("ReadU32 beyond the bytes");
    return static_cast<std::uint32_t>(from[offset]) | (static_cast<std::uint32_t>(from[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(from[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(from[offset + 3]) << 24);
}

Bytes MakeFrame(std::uint32_t type, const Bytes& body) {
    Bytes frame;
    AppendU32(frame, type);
    AppendU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void PeerConnection::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

void PeerConnection::Close() {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

ScriptedPeer::ScriptedPeer(const std::string& socketPath, Script script, std::uint32_t bodyLimit)
    : path_(socketPath), script_(std::move(script)), bodyLimit_(bodyLimit) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listenFd_ < 0 || path_.size() >= sizeof(address.sun_path))
        throw std::runtime_error("cannot create a socket for " + path_);
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen at " + path_);
    }
    acceptor_ = std::thread(&ScriptedPeer::AcceptLoop, this);
}

ScriptedPeer::~ScriptedPeer() {
    const char stop = 's';
    (void)!::write(wakeFds_[1], &stop, 1);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& connection : connections_) connection->Close();
    }
    for (std::thread& server : servers_) server.join();
    // The descriptors are closed only here, so that a number cannot be reused
    // while another thread may still shut it down.
    for (auto& connection : connections_) ::close(connection->fd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    ::unlink(path_.c_str());
}

void ScriptedPeer::AllowUser(unsigned uid) { (void)!::chown(path_.c_str(), uid, uid); }

void ScriptedPeer::StopListening() {
    const char why = 'l';
    (void)!::write(wakeFds_[1], &why, 1);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !listening_; });
}

void ScriptedPeer::AcceptLoop() {
    for (;;) {
        pollfd entries[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int count = listenFd_ >= 0 ? 2 : 1;
        if (::poll(entries, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[0].revents != 0) {
            char why = 0;
            (void)!::read(wakeFds_[0], &why, 1);
            if (why == 'l') {
                std::lock_guard<std::mutex> lock(mutex_);
                ::close(listenFd_);
                listenFd_ = -1;
                listening_ = false;
                changed_.notify_all();
                continue;
            }
            break;
        }
        if (count == 2 && entries[1].revents != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            auto connection = std::make_shared<PeerConnection>(fd, connections_.size());
            connections_.push_back(connection);
            servers_.emplace_back(&ScriptedPeer::Serve, this, connection);
        }
    }
    if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedPeer::Serve(std::shared_ptr<PeerConnection> connection) {
    bool clientHungUp = false;
    while (!connection->Closed()) {
        Bytes header(8);
        if (!ReadFull(connection->fd_, header.data(), header.size())) {
            clientHungUp = !connection->Closed();
            break;
        }
        const std::uint32_t length = ReadU32(header, 4);
        if (length > bodyLimit_) break;
        Frame frame{connection->Index(), ReadU32(header, 0), Bytes(length)};
        if (!ReadFull(connection->fd_, frame.body.data(), frame.body.size())) {
            clientHungUp = !connection->Closed();
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(PeerEvent{PeerEvent::Received, frame.connection, frame.type, frame.body});
            changed_.notify_all();
        }
        script_(*connection, frame);
    }
    connection->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientHungUp) events_.push_back(PeerEvent{PeerEvent::HungUp, connection->Index(), 0, {}});
    ++closed_;
    changed_.notify_all();
}

std::vector<PeerEvent> ScriptedPeer::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Frame> ScriptedPeer::Frames() const {
    std::vector<Frame> frames;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PeerEvent& event : events_)
        if (event.kind == PeerEvent::Received) frames.push_back(Frame{event.connection, event.type, event.body});
    return frames;
}

bool ScriptedPeer::WaitForClosedConnections(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return count == 0 ? closed_ == connections_.size() : closed_ >= count;
    });
}

}  // namespace qvttest
