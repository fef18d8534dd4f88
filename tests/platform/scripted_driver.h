#pragma once
// A virtual driver peer whose every answer is written by the test: it serves
// the socket protocol's framing on a Unix socket and hands each request frame
// to a script, which may answer with any bytes at all, stay silent or hang
// up. It records every frame it received.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    std::size_t connection;  // accept order, from 0
    std::uint32_t type;
    Bytes body;
};

// One accepted connection, as the script sees it.
class PeerConnection {
  public:
    explicit PeerConnection(int fd, std::size_t index) : fd_(fd), index_(index) {}
    std::size_t Index() const { return index_; }
    // The OPEN body this connection received, empty before that.
    const std::string& OpenedPath() const { return openedPath_; }
    void Send(const Bytes& bytes);
    // Hangs up; the peer reads nothing more from this connection. Safe from
    // any thread.
    void Close();
    bool Closed() const { return closed_.load(); }

  private:
    friend class ScriptedDriver;
    int fd_;
    std::size_t index_;
    std::string openedPath_;
    std::atomic<bool> closed_{false};
};

class ScriptedDriver {
  public:
    using Script = std::function<void(PeerConnection&, const Frame&)>;

    // Listens on `socketPath` at once and serves every connection on a thread
    // of its own.
    ScriptedDriver(const std::string& socketPath, Script script);
    ~ScriptedDriver();
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    std::vector<Frame> Frames() const;
    // Waits until `count` connections have ended (hung up by either side);
    // false when that did not happen within a few seconds.
    bool WaitForClosedConnections(std::size_t count);

  private:
    void Accept();
    void Serve(std::shared_ptr<PeerConnection> connection);

    std::string path_;
    Script script_;
    int listenFd_ = -1;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<std::thread> servers_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
    std::size_t closedConnections_ = 0;
    bool stopping_ = false;
};

// Frame and reply builders; integers little-endian.
void AppendU32(Bytes& to, std::uint32_t value);
std::uint32_t ReadU32(const Bytes& from, std::size_t offset);
Bytes MakeFrame(std::uint32_t type, const Bytes& body);
Bytes IoctlReply(std::uint32_t succeeded, std::uint32_t error, std::uint32_t bytesReturned,
                 const Bytes& output);
Bytes OpenReply(std::uint32_t error);
Bytes EnumerateReply(const std::vector<std::string>& paths);

// A private folder below /tmp, removed with everything in it when it goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

  private:
    std::string name_;
    bool had_;
    std::string old_;
};
