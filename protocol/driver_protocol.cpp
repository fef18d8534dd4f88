#include "protocol/driver_protocol.h"

#include <unistd.h>

#include <cstdlib>

namespace driver_protocol {

std::string DriverSocketPath() {
    const char* configured = std::getenv("QVT550_DRIVER_SOCKET");
    if (configured != nullptr && configured[0] != '\0') return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/qvt550-driver.sock";
    return "/tmp/qvt550-driver-" + std::to_string(::getuid()) + ".sock";
}

}  // namespace driver_protocol
