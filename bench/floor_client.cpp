// The floor of `qvtctl getinfo`: the same exchanges with the virtual driver
// (one ENUMERATE, one OPEN per card, one CardGetDeviceInfo request per card,
// each connection closed at the end) and nothing else: no command line, no
// formatting, no output. Linked statically, so start-up is only the kernel's
// and the C library's. Exit status 0 when every enumerated card was opened
// and answered, 1 otherwise.

#include <algorithm>

#include "bench/wire.h"

int main() {
    static char socketPath[256];
    static std::uint8_t list[wire::MAX_BODY];
    static int cards[4096];
    wire::SocketPath(socketPath, sizeof(socketPath));

    int opened = 0;
    const long listed = wire::OpenEveryCard(socketPath, list, sizeof(list), [&opened](int card) {
        if (opened < static_cast<int>(sizeof(cards) / sizeof(cards[0]))) {
            cards[opened++] = card;
        } else {
            close(card);
        }
    });
    if (listed < 0) return 1;
    const std::uint32_t count = static_cast<std::uint32_t>(
        std::min<long>(listed, static_cast<long>(sizeof(cards) / sizeof(cards[0]))));

    static std::uint8_t request[wire::PACKET];
    static wire::IoctlReply reply;
    wire::RequestHeader(request);
    wire::Put(request + 24, 576);  // the CardInfo length word
    int answered = 0;
    for (int i = 0; i < opened; ++i) {
        if (wire::Ioctl(cards[i], CARD_IOCTL_GET_DEVICE_INFO, request, &reply)) ++answered;
    }
    for (int i = 0; i < opened; ++i) close(cards[i]);
    return count > 0 && answered == static_cast<int>(count) ? 0 : 1;
}
