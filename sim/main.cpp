// qvtsim: serves the cards of a scenario over the virtual driver protocol
// until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include <tclap/CmdLine.h>

#include "sim/scenario.h"
#include "sim/sim_server.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadScenario = 2;

}  // namespace

int main(int argc, char** argv) {
    TCLAP::CmdLine cmd("qvtsim, the virtual QVT550 card driver: serves simulated cards to qvtctl",
                       ' ', QVTSIM_VERSION);
    TCLAP::ValueArg<std::string> socketArg(
        "", "socket", "Unix socket to listen on (default: as the client looks for it)", false, "",
        "PATH", cmd);
    TCLAP::ValueArg<std::string> scenarioArg(
        "", "scenario", "JSON scenario of the cards (default: two built-in cards)", false, "",
        "FILE", cmd);
    TCLAP::ValueArg<int> tcpArg("", "tcp", "also listen on 127.0.0.1:PORT (0: any free port)",
                                false, -1, "PORT", cmd);
    TCLAP::ValueArg<std::string> recordArg(
        "", "record", "append one line per request served to FILE", false, "", "FILE", cmd);
    TCLAP::ValueArg<int> maxConnectionsArg(
        "", "max-connections", "connections served at once; more are closed at once (default " +
                                   std::to_string(qvtsim::DEFAULT_CONNECTION_LIMIT) + ")",
        false, static_cast<int>(qvtsim::DEFAULT_CONNECTION_LIMIT), "N", cmd);
    TCLAP::SwitchArg quietArg("q", "quiet", "log nothing but the ready line and failures", cmd);
    cmd.parse(argc, argv);

    std::shared_ptr<const qvtsim::Scenario> scenario;
    try {
        scenario = scenarioArg.isSet() ? qvtsim::LoadScenarioFile(scenarioArg.getValue())
                                       : qvtsim::BuiltInScenario();
    } catch (const qvtsim::ScenarioError& e) {
        std::cerr << "qvtsim: " << e.what() << std::endl;
        return kExitBadScenario;
    }
    if (tcpArg.isSet() && (tcpArg.getValue() < 0 || tcpArg.getValue() > 65535)) {
        std::cerr << "qvtsim: --tcp " << tcpArg.getValue() << ": not a port (0 to 65535)" << std::endl;
        return kExitFailure;
    }
    if (maxConnectionsArg.getValue() < 1) {
        std::cerr << "qvtsim: --max-connections " << maxConnectionsArg.getValue()
                  << ": at least 1" << std::endl;
        return kExitFailure;
    }
    std::ofstream record;
    if (recordArg.isSet()) {
        record.open(recordArg.getValue(), std::ios::app);
        if (!record) {
            std::cerr << "qvtsim: " << recordArg.getValue() << ": cannot be opened for appending"
                      << std::endl;
            return kExitFailure;
        }
    }

    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string socketPath =
        socketArg.isSet() ? socketArg.getValue() : qvtsim::DefaultSocketPath();
    qvtsim::Server server(scenario);
    server.KeepRequests(false);
    server.SetConnectionLimit(static_cast<std::size_t>(maxConnectionsArg.getValue()));
    if (!quietArg.getValue()) server.SetLog(&std::cerr);
    if (record.is_open()) server.SetRecordStream(&record);
    try {
        server.ListenUnix(socketPath);
        if (tcpArg.isSet()) {
            const auto port = server.ListenTcp(static_cast<std::uint16_t>(tcpArg.getValue()));
            std::cerr << "qvtsim: listening on 127.0.0.1:" << port << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "qvtsim: " << e.what() << std::endl;
        return kExitFailure;
    }
    server.Start();
    std::cerr << "qvtsim: serving " << server.CardCount() << " card(s) on " << socketPath
              << std::endl;

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();
    std::cerr << "qvtsim: stopped" << std::endl;
    return 0;
}
