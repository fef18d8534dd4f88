// The ten card operations through the real Linux stand-in, against an
// in-process virtual driver on a private socket: time per call beside the
// floor, a bare blocking exchange of the byte-identical request on a
// connection of its own (bench/wire.h), and heap allocations per call on the
// calling thread (the driver allocates on its own threads, which do not
// count).
//
//   bench_real_device [benchmark flags]   Google Benchmark run
//   bench_real_device --check [N]         allocations on the calling thread
//                                         and requests the driver served, for
//                                         N calls each; fails on any breach

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/card_discovery.h"
#include "bench/alloc_counter.h"
#include "bench/operations.h"
#include "bench/wire.h"
#include "sim/scenario.h"
#include "sim/sim_server.h"
#include "tests/support/scratch.h"

namespace {

constexpr std::size_t OPERATION_COUNT = sizeof(operations::TABLE) / sizeof(operations::TABLE[0]);

struct Rig {
    std::unique_ptr<qvttest::TempDir> folder;
    std::unique_ptr<qvtsim::Server> server;
    CardList cards;
    int rawCard = -1;
    // Each operation's request packet as the stand-in sent it.
    std::uint32_t codes[OPERATION_COUNT] = {};
    std::vector<std::uint8_t> requests[OPERATION_COUNT];
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// Starts the driver with one card, discovers it through the stand-in and
// opens it a second time on a bare connection; records what each operation
// sends.
bool SetUp() {
    Rig& rig = TheRig();
    rig.folder = std::make_unique<qvttest::TempDir>();
    const std::string socketPath = rig.folder->Child("driver.sock");
    setenv("QVT550_DRIVER_SOCKET", socketPath.c_str(), 1);
    operations::SetLogFolder(rig.folder->path().c_str());

    rig.server = std::make_unique<qvtsim::Server>(qvtsim::ParseScenario(R"({"cards":[{}]})", "bench"));
    rig.server->ListenUnix(socketPath);
    rig.server->Start();
    DiscoverCards(rig.cards);
    if (rig.cards.size() != 1) return false;
    rig.rawCard = wire::OpenFirstCard(socketPath.c_str());
    if (rig.rawCard < 0) return false;

    const HANDLE handle = *rig.cards[0];
    for (std::size_t i = 0; i < OPERATION_COUNT; ++i) {
        rig.server->ClearRequests();
        if (operations::TABLE[i].run(handle) != CARD_OK) return false;
        const std::vector<qvtsim::RecordedRequest> served = rig.server->Requests();
        if (served.size() != 1 || served[0].input.size() != wire::PACKET) return false;
        rig.codes[i] = served[0].code;
        rig.requests[i] = served[0].input;
    }
    rig.server->ClearRequests();
    rig.server->KeepRequests(false);
    return true;
}

void TearDown() {
    Rig& rig = TheRig();
    if (rig.rawCard >= 0) close(rig.rawCard);
    rig.cards.clear();
    rig.server.reset();
    rig.folder.reset();
}

void MeasureOperation(benchmark::State& state, std::size_t index) {
    const HANDLE handle = *TheRig().cards[0];
    const auto run = operations::TABLE[index].run;
    CardError failures = 0;
    const std::uint64_t before = ThreadAllocations();
    for (auto _ : state) failures |= run(handle);
    const std::uint64_t allocations = ThreadAllocations() - before;
    if (failures != 0) state.SkipWithError("the operation failed");
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void MeasureFloor(benchmark::State& state, std::size_t index) {
    Rig& rig = TheRig();
    const std::uint8_t* request = rig.requests[index].data();
    const std::uint32_t code = rig.codes[index];
    static wire::IoctlReply reply;
    bool good = true;
    for (auto _ : state) good = wire::Ioctl(rig.rawCard, code, request, &reply) && good;
    if (!good) state.SkipWithError("the bare exchange failed");
}

bool Check(long count) {
    Rig& rig = TheRig();
    const HANDLE handle = *rig.cards[0];
    rig.server->KeepRequests(true);
    bool good = AllocationCounterWorks();
    if (!good) std::printf("the allocation count does not work\n");
    std::printf("%-24s %12s %14s\n", "operation", "allocs/call", "requests/call");
    for (const operations::Entry& entry : operations::TABLE) {
        rig.server->ClearRequests();
        CardError failures = 0;
        const std::uint64_t before = ThreadAllocations();
        for (long i = 0; i < count; ++i) failures |= entry.run(handle);
        const double allocations =
            static_cast<double>(ThreadAllocations() - before) / static_cast<double>(count);
        const double requests =
            static_cast<double>(rig.server->Requests().size()) / static_cast<double>(count);
        std::printf("%-24s %12.3f %14.3f%s\n", entry.name, allocations, requests,
                    failures != 0 ? "  (failed)" : "");
        if (allocations != 0 || requests != 1 || failures != 0) good = false;
    }
    rig.server->KeepRequests(false);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    if (!SetUp()) {
        std::fprintf(stderr, "bench_real_device: the virtual driver could not be set up\n");
        TearDown();
        return 2;
    }
    int status = 0;
    if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) {
        status = Check(argc >= 3 ? std::atol(argv[2]) : 2000) ? 0 : 1;
    } else {
        for (std::size_t i = 0; i < OPERATION_COUNT; ++i) {
            const std::string name = operations::TABLE[i].name;
            benchmark::RegisterBenchmark(("real/" + name).c_str(),
                                         [i](benchmark::State& s) { MeasureOperation(s, i); });
            benchmark::RegisterBenchmark(("wire/" + name).c_str(),
                                         [i](benchmark::State& s) { MeasureFloor(s, i); });
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
    }
    TearDown();
    return status;
}
