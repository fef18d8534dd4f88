#include "tests/conformance/fake_driver.h"

#include <cstring>
#include <stdexcept>

namespace conformance {

namespace {

// The card interface class in the Windows in-memory GUID layout.
const std::uint8_t CARD_CLASS[16] = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                                     0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
const char SUFFIX[] = "\\HALVERON\\550API";
constexpr std::uint32_t MAX_BODY = 65536;
constexpr auto RUN_LIMIT = std::chrono::seconds(20);

// Guards the drivers' configuration: the test thread writes it while no
// client is connected, the serving threads read it under this lock.
std::mutex& ConfigurationMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void PublishConfiguration() { std::lock_guard<std::mutex> publish(ConfigurationMutex()); }

Bytes ResponsePacket(std::uint32_t status, const Bytes& payload) {
    Bytes packet(600, 0);
    Bytes header;
    PutU32(header, 600);
    PutU32(header, 0);
    PutU32(header, 0);
    PutU32(header, status);
    PutU32(header, 0);
    PutU32(header, 100);
    std::copy(header.begin(), header.end(), packet.begin());
    std::copy(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 576),
              packet.begin() + 24);
    return packet;
}

IoctlAnswer Answer(std::uint32_t status, const Bytes& payload) {
    IoctlAnswer answer;
    answer.output = ResponsePacket(status, payload);
    return answer;
}

FakeDriver::FakeDriver(std::string socketPath) {
    onOpen = [this](const std::string& path) -> std::uint32_t {
        for (const std::string& device : devicePaths) {
            if (path == device + SUFFIX) return 0;
        }
        return 2;
    };
    onIoctl = [](const Ioctl&) { return Answer(0); };
    peer_ = std::make_unique<qvttest::ScriptedPeer>(
        socketPath,
        [this](qvttest::PeerConnection& connection, const qvttest::Frame& frame) {
            OnFrame(connection, frame);
        },
        MAX_BODY);
}

FakeDriver::~FakeDriver() = default;

void FakeDriver::AllowUser(unsigned uid) { peer_->AllowUser(uid); }

void FakeDriver::OnFrame(qvttest::PeerConnection& connection, const qvttest::Frame& frame) {
    std::unique_lock<std::mutex> configuration(ConfigurationMutex());
    const Bytes& body = frame.body;
    Connection state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = connections_[frame.connection];
    }
    bool hangUp = false;
    if (frame.type == 1) {
        if (body.size() != 16 || hangUpOnEnumerate) {
            hangUp = true;
        } else {
            Bytes reply;
            if (std::memcmp(body.data(), CARD_CLASS, 16) == 0) {
                PutU32(reply, static_cast<std::uint32_t>(devicePaths.size()));
                for (const std::string& path : devicePaths) {
                    PutU32(reply, static_cast<std::uint32_t>(path.size()));
                    reply.insert(reply.end(), path.begin(), path.end());
                }
            } else {
                PutU32(reply, 0);
            }
            if (stopListeningAfterEnumerate) peer_->StopListening();
            connection.Send(qvttest::MakeFrame(0x81, reply));
        }
    } else if (frame.type == 2) {
        if (state.isOpen) {
            hangUp = true;
        } else {
            const std::string path(body.begin(), body.end());
            const std::uint32_t error = onOpen(path);
            Bytes reply;
            PutU32(reply, error);
            connection.Send(qvttest::MakeFrame(0x82, reply));
            if (error == 0) {
                state.isOpen = true;
                state.opened = path;
            }
        }
    } else if (frame.type == 3) {
        if (!state.isOpen || body.size() < 8) {
            hangUp = true;
        } else {
            Ioctl request{frame.connection, state.opened, U32At(body, 0), U32At(body, 4),
                          Bytes(body.begin() + 8, body.end())};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ioctls_.push_back(request);
            }
            const IoctlAnswer answer = onIoctl(request);
            if (answer.kind == IoctlAnswer::HangUp) {
                hangUp = true;
            } else if (answer.kind == IoctlAnswer::Raw) {
                connection.Send(answer.raw);
                hangUp = true;
            } else {
                Bytes reply;
                PutU32(reply, answer.succeeded);
                PutU32(reply, answer.error);
                PutU32(reply, answer.bytesReturned);
                reply.insert(reply.end(), answer.output.begin(), answer.output.end());
                connection.Send(qvttest::MakeFrame(0x83, reply));
            }
        }
    } else {
        hangUp = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[frame.connection] = state;
    }
    if (hangUp) connection.Close();
}

std::vector<Event> FakeDriver::Events() const {
    std::vector<Event> events;
    for (const qvttest::PeerEvent& event : peer_->Events()) {
        if (event.kind == qvttest::PeerEvent::Received)
            events.push_back(Event{Event::Frame, event.connection, event.type, event.body});
        else
            events.push_back(Event{Event::Hangup, event.connection, 0, {}});
    }
    return events;
}

std::vector<Ioctl> FakeDriver::Ioctls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioctls_;
}

bool FakeDriver::WaitUntilAllClosed() { return peer_->WaitForClosedConnections(); }

RunResult RunQvtctl(const RunSetup& setup, const std::vector<std::string>& args) {
    PublishConfiguration();
    qvttest::ChildLaunch launch;
    launch.program = QVTCTL_BINARY;
    launch.argv.push_back(setup.argv0);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.inheritEnvironment = false;
    for (const auto& entry : setup.environment) launch.environment.push_back(entry.first + "=" + entry.second);
    launch.workingDirectory = setup.workingDirectory;
    launch.runAsUser = setup.runAsUser;
    qvttest::ChildResult child = qvttest::RunChild(launch, std::nullopt, RUN_LIMIT);

    RunResult result;
    result.out = std::move(child.out);
    result.err = std::move(child.err);
    result.status = child.status.exited ? child.status.code : -1;
    return result;
}

RunResult RunAgainst(const std::string& socketPath, const std::vector<std::string>& args) {
    RunSetup setup;
    setup.environment["QVT550_DRIVER_SOCKET"] = socketPath;
    return RunQvtctl(setup, args);
}

}  // namespace conformance
