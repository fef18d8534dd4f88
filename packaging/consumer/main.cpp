// Calls the installed card operations with arguments they must refuse before
// anything reaches a driver; prints one line per check and fails on a mismatch.
#include <qvtcard/card_api.h>

#include <cstdio>

namespace {

int failures = 0;

void Expect(const char* what, CardError actual, CardError expected) {
    const bool ok = actual == expected;
    std::printf("%s %s: 0x%08X\n", ok ? "ok  " : "FAIL", what, static_cast<unsigned>(actual));
    if (!ok) ++failures;
}

}  // namespace

int main() {
    std::uint32_t load = 77;
    Expect("CardGetLoad(null handle)", CardGetLoad(nullptr, &load), CARD_ERR_FAILED);
    if (load != 77) {
        std::printf("FAIL CardGetLoad wrote its output on failure\n");
        ++failures;
    }
    CardInfo info{};
    info.length = CARD_INFO_SIZE;
    Expect("CardGetDeviceInfo(null handle)", CardGetDeviceInfo(nullptr, &info), CARD_ERR_FAILED);
    // Any non-null value passes the handle check; a count over 256 is refused next.
    int notACard = 0;
    unsigned char bytes[CARD_TERMINAL_DATA_SIZE + 1] = {};
    Expect("CardSendTerminalInput(257 bytes)",
           CardSendTerminalInput(&notACard, bytes, CARD_TERMINAL_DATA_SIZE + 1), CARD_ERR_FAILED);
    return failures == 0 ? 0 : 1;
}
