// Calls the installed card operations with arguments they must refuse before
// anything reaches a driver, then opens every card present and reads its load;
// prints one line per check and fails on a mismatch. The first argument, when
// given, is the number of cards expected.
#include <qvtcard/card_api.h>

#include <cstdio>
#include <cstdlib>

namespace {

int failures = 0;

void Expect(const char* what, CardError actual, CardError expected) {
    const bool ok = actual == expected;
    std::printf("%s %s: 0x%08X\n", ok ? "ok  " : "FAIL", what, static_cast<unsigned>(actual));
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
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

    CardOsHandle cards[16];
    const std::size_t count = CardOpenAll(cards, 16);
    std::printf("found %zu card(s)\n", count);
    if (argc > 1 && count != static_cast<std::size_t>(std::atoi(argv[1]))) {
        std::printf("FAIL expected %s card(s)\n", argv[1]);
        ++failures;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t cardLoad = 0;
        Expect("CardGetLoad(card)", CardGetLoad(cards[i], &cardLoad), CARD_OK);
        std::printf("card %zu load %u%%\n", i + 1, static_cast<unsigned>(cardLoad));
        Expect("CardClose(card)", CardClose(cards[i]), CARD_OK);
    }
    return failures == 0 ? 0 : 1;
}
