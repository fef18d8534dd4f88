#include "tests/api/virtual_cards.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

VirtualCards::VirtualCards(const std::string& scenarioJson) {
    char pattern[] = "/tmp/qvt-api-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const char* old = getenv("QVT550_DRIVER_SOCKET");
    hadSocketVariable_ = old != nullptr;
    if (old != nullptr) oldSocketVariable_ = old;

    const std::string socketPath = folder_ + "/driver.sock";
    server_ = std::make_unique<qvtsim::Server>(qvtsim::ParseScenario(scenarioJson, "test"));
    server_->ListenUnix(socketPath);
    server_->Start();
    setenv("QVT550_DRIVER_SOCKET", socketPath.c_str(), 1);
    DiscoverCards(cards_);
}

VirtualCards::~VirtualCards() {
    cards_.clear();
    server_.reset();
    if (hadSocketVariable_) {
        setenv("QVT550_DRIVER_SOCKET", oldSocketVariable_.c_str(), 1);
    } else {
        unsetenv("QVT550_DRIVER_SOCKET");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string OneCard(const std::string& cardFields) {
    return "{\"cards\":[{" + cardFields + "}]}";
}

std::uint32_t RequestWord(const qvtsim::RecordedRequest& request, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, request.input.data() + offset, sizeof(value));
    return value;
}
