#pragma once
// The far end of the virtual driver socket, scripted by the test: it listens on
// a Unix socket, reads the protocol's frames (a 32-bit type and a 32-bit body
// length, little-endian, then the body) on a thread per connection, logs every
// frame and every hang-up in the order they happened, and hands each frame to
// the test's script, which may answer with any bytes at all, stay silent or
// hang up. It knows nothing of what the frames mean and includes no product
// header, so an independent driver (tests/conformance) is built on it too.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvttest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian words, as every field of the protocol is.
void AppendU32(Bytes& to, std::uint32_t value);
std::uint32_t ReadU32(const Bytes& from, std::size_t offset);  // throws beyond the end
Bytes MakeFrame(std::uint32_t type, const Bytes& body);

struct Frame {
    std::size_t connection;  // accept order, from 0
    std::uint32_t type;
    Bytes body;
};

// One entry of the log.
struct PeerEvent {
    enum Kind { Received, HungUp } kind;  // HungUp: the client closed the connection
    std::size_t connection;
    std::uint32_t type = 0;  // Received only
    Bytes body;              // Received only
};

// One accepted connection, as the script sees it.
class PeerConnection {
  public:
    PeerConnection(int fd, std::size_t index) : fd_(fd), index_(index) {}
    std::size_t Index() const { return index_; }
    // Bytes as they are; a client that went away is its test's business.
    void Send(const Bytes& bytes);
    // Hangs up; nothing more is read from this connection. Safe from any thread.
    void Close();
    bool Closed() const { return closed_.load(); }

  private:
    friend class ScriptedPeer;
    int fd_;
    std::size_t index_;
    std::atomic<bool> closed_{false};
};

class ScriptedPeer {
  public:
    using Script = std::function<void(PeerConnection&, const Frame&)>;

    // Listens on `socketPath` (mode 0600) at once. A frame whose length word
    // is above `bodyLimit` closes its connection unread.
    ScriptedPeer(const std::string& socketPath, Script script,
                 std::uint32_t bodyLimit = UINT32_MAX);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const std::string& socketPath() const { return path_; }
    // Owner of the socket file, so that a process of another user may connect.
    void AllowUser(unsigned uid);
    // From a script: refuses every later connection (the socket file stays);
    // returns once the listening socket is closed.
    void StopListening();

    std::vector<PeerEvent> Events() const;
    std::vector<Frame> Frames() const;
    // Waits until `count` connections have ended (hung up by either side), or
    // every accepted one when `count` is 0; false when that did not happen
    // within ten seconds.
    bool WaitForClosedConnections(std::size_t count = 0);

  private:
    void AcceptLoop();
    void Serve(std::shared_ptr<PeerConnection> connection);

    std::string path_;
    Script script_;
    std::uint32_t bodyLimit_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PeerEvent> events_;
    std::vector<std::thread> servers_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
    std::size_t closed_ = 0;
    bool listening_ = true;
};

}  // namespace qvttest
