// The floor of `qvtctl getinfo`: the same exchanges with the virtual driver
// (one ENUMERATE, one OPEN per card, one CardGetDeviceInfo request per card,
// each connection closed at the end) and nothing else: no command line, no
// formatting, no output. Linked statically, so start-up is only the kernel's
// and the C library's. Exit status 0 when every enumerated card was opened
// and answered, 1 otherwise.

#include "bench/wire.h"

int main() {
    static char socketPath[256];
    static std::uint8_t list[wire::MAX_BODY];
    static int cards[4096];
    wire::SocketPath(socketPath, sizeof(socketPath));

    const int fd = wire::Connect(socketPath);
    if (fd < 0) return 1;
    const long length = wire::Exchange(fd, wire::ENUMERATE_REQUEST, wire::CARD_INTERFACE_CLASS_BYTES,
                                       sizeof(wire::CARD_INTERFACE_CLASS_BYTES), nullptr, 0, list, sizeof(list));
    close(fd);
    if (length < 4) return 1;

    // Open every card first, as discovery does before any command runs.
    std::uint32_t count = wire::Get(list);
    if (count > sizeof(cards) / sizeof(cards[0])) count = sizeof(cards) / sizeof(cards[0]);
    std::size_t at = 4;
    int opened = 0;
    for (std::uint32_t i = 0; i < count && at + 4 <= static_cast<std::size_t>(length); ++i) {
        const std::uint32_t n = wire::Get(list + at);
        at += 4;
        if (n > static_cast<std::size_t>(length) - at) break;
        const int card = wire::Open(socketPath, reinterpret_cast<const char*>(list + at), n);
        at += n;
        if (card >= 0) cards[opened++] = card;
    }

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
