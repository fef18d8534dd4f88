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
constexpr std::uint32_t READS[] = {CARD_IOCTL_GET_DEVICE_INFO, CARD_IOCTL_GET_MAC_ADDRESSES,
                                   CARD_IOCTL_GET_TEMPERATURES, CARD_IOCTL_GET_LOAD,
                                   CARD_IOCTL_GET_IP_CONFIGURATION};

}  // namespace

int main() {
    static char socketPath[256];
    static std::uint8_t list[wire::MAX_BODY];
    wire::SocketPath(socketPath, sizeof(socketPath));

    std::vector<int> cards;
    const long listed = wire::OpenEveryCard(socketPath, list, sizeof(list),
                                            [&cards](int card) { cards.push_back(card); });
    if (listed < 0) return 1;
    const auto count = static_cast<std::size_t>(listed);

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
