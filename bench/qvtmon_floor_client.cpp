// The floor of `qvtmon`: the same exchanges with the virtual driver (one
// ENUMERATE, one OPEN per card, then on a thread per card its five read
// requests, one after the other, each connection closed at the end) and
// nothing else: no command line, no deadline, no formatting, no output.
// Linked statically. Exit status 0 when every enumerated card was opened and
// answered all five, 1 otherwise.

#include <atomic>
#include <thread>
#include <vector>

#include "bench/wire.h"

namespace {

// CardGetDeviceInfo, CardGetMacAddresses, CardGetTemperatures, CardGetLoad,
// CardGetIpConfiguration, in qvtmon's order.
constexpr std::uint32_t READS[] = {0x0022C404, 0x0022C468, 0x0022C450, 0x0022C44C, 0x0022C458};

}  // namespace

int main() {
    static char socketPath[256];
    static std::uint8_t list[wire::MAX_BODY];
    wire::SocketPath(socketPath, sizeof(socketPath));

    const int fd = wire::Connect(socketPath);
    if (fd < 0) return 1;
    const long length = wire::Exchange(fd, wire::ENUMERATE_REQUEST, wire::CARD_INTERFACE_CLASS_BYTES,
                                       sizeof(wire::CARD_INTERFACE_CLASS_BYTES), nullptr, 0, list, sizeof(list));
    close(fd);
    if (length < 4) return 1;

    const std::uint32_t count = wire::Get(list);
    std::vector<int> cards;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count && at + 4 <= static_cast<std::size_t>(length); ++i) {
        const std::uint32_t n = wire::Get(list + at);
        at += 4;
        if (n > static_cast<std::size_t>(length) - at) break;
        const int card = wire::Open(socketPath, reinterpret_cast<const char*>(list + at), n);
        at += n;
        if (card >= 0) cards.push_back(card);
    }

    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> threads;
    for (int card : cards) {
        threads.emplace_back([card, &answered] {
            std::uint8_t request[wire::PACKET] = {};
            wire::IoctlReply reply;
            wire::RequestHeader(request);
            wire::Put(request + 24, 576);  // the CardInfo length word; ignored by the others
            bool all = true;
            for (std::uint32_t code : READS) all = wire::Ioctl(card, code, request, &reply) && all;
            if (all) ++answered;
            close(card);
        });
    }
    for (std::thread& thread : threads) thread.join();
    return count > 0 && answered == count ? 0 : 1;
}
