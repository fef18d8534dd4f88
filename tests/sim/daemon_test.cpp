// The qvtsim daemon: ready line, serving, recording, clean end on SIGTERM,
// and the exit status of a bad scenario.

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sim_client.h"

namespace {

using namespace simtest;

class Daemon {
  public:
    explicit Daemon(const std::vector<std::string>& args) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        qvttest::ChildSpec spec;
        spec.program = QVTSIM_BINARY;
        spec.argv = {QVTSIM_BINARY};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        qvttest::ChildStreams streams;
        streams.error = pipeFds[1];
        try {
            pid_ = qvttest::StartChild(spec, streams);
        } catch (const std::exception&) {
            pid_ = -1;
        }
        ::close(pipeFds[1]);
        err_ = pipeFds[0];
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (err_ >= 0) ::close(err_);
    }

    // The next line of standard error, without its newline; "" at the end
    // or after 10 s of silence.
    std::string Line() {
        std::string line;
        char c;
        pollfd p{err_, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(err_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Lines up to and including the first that begins with `start`.
    std::string LinesUntil(const std::string& start) {
        std::string all;
        for (std::string line = Line(); ; line = Line()) {
            all += line + "\n";
            if (line.rfind(start, 0) == 0 || line.empty()) return all;
        }
    }
    void Signal(int number) { ::kill(pid_, number); }
    // The exit status, or -1 when it did not exit normally.
    int Wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
};

TEST(SimDaemon, ServesUntilSigtermThenRemovesItsSocket) {
    TempDir dir;
    const std::string socket = dir.path() + "/d.sock";
    const std::string scenario = dir.path() + "/s.json";
    const std::string record = dir.path() + "/record.txt";
    std::ofstream(scenario) << R"({"cards": [{"load": 55}]})";
    Daemon daemon({"--socket", socket, "--scenario", scenario, "--tcp", "0", "--record", record});
    const std::string startup = daemon.LinesUntil("qvtsim: serving");
    ASSERT_NE(startup.find("qvtsim: serving 1 card(s) on " + socket + "\n"), std::string::npos)
        << startup;
    const auto portAt = startup.find("qvtsim: listening on 127.0.0.1:");
    ASSERT_NE(portAt, std::string::npos) << startup;
    const auto port = static_cast<std::uint16_t>(std::stoi(startup.substr(portAt + 31)));

    Client overUnix(socket);
    Client overTcp(port);
    for (Client* client : {&overUnix, &overTcp}) {
        ASSERT_TRUE(client->OpenCard(0));
        EXPECT_EQ(client->Ioctl(CARD_IOCTL_GET_LOAD, Request()).Word(24), 55u);
    }
    // One log line per connection event and per request.
    overUnix.Close();
    EXPECT_NE(daemon.LinesUntil("qvtsim: #1 closed")
                  .find("qvtsim: #1 IOCTL card 0 0x0022C44C CardGetLoad -> TRUE 600 bytes, status 0x00000000\n"),
              std::string::npos);

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    struct stat info;
    EXPECT_NE(::stat(socket.c_str(), &info), 0);

    std::ifstream lines(record);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.substr(0, 15), "0 0x0022C44C 58");
        EXPECT_EQ(line.size(), 13u + 1200u);
    }
    EXPECT_EQ(count, 2);
}

TEST(SimDaemon, BadScenarioExitsWithStatus2AndSaysWhy) {
    TempDir dir;
    const std::string scenario = dir.path() + "/scenario.json";
    std::ofstream(scenario) << R"({"cards": [{}, {"eth0": {"address": "300.1.1.1"}}]})";
    Daemon daemon({"--socket", dir.path() + "/d.sock", "--scenario", scenario});
    EXPECT_EQ(daemon.Line(),
              "qvtsim: " + scenario + R"(: cards[1].eth0.address: "300.1.1.1" is not an IPv4 address)");
    EXPECT_EQ(daemon.Wait(), 2);
    struct stat info;
    EXPECT_NE(::stat((dir.path() + "/d.sock").c_str(), &info), 0);
}

}  // namespace
