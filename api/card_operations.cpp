// The ten card operations: argument checks, request payloads and what each
// copies out of a successful response.

#include <cstring>

#include "api/card_api.h"
#include "api/control_packet.h"

namespace {

// Both packets start zeroed, so no undefined byte reaches the driver. The
// response status starts as a failure: a call that reports failure with no
// error code leaves the verdict to the response, and a response the driver
// never wrote must not read as success (a set command would then write a
// zeroed record back to the card).
struct Exchange {
    ControlPacket request;
    ControlPacket response;

    Exchange() {
        std::memset(&request, 0, sizeof(request));
        std::memset(&response, 0, sizeof(response));
        response.status = CARD_ERR_FAILED;
        InitRequestHeader(&request);
    }

    CardError Run(CardOsHandle handle, std::uint32_t code) {
        return ExchangeControlPacket(handle, code, &request, &response);
    }

    void PutWord(std::size_t offset, std::uint32_t value) {
        std::memcpy(request.payload + offset, &value, sizeof(value));
    }

    std::uint32_t Word(std::size_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, response.payload + offset, sizeof(value));
        return value;
    }
};

// A filter fits its request field when it is present and its NUL lies within
// the field's 128 bytes.
bool FilterFits(const char* text) {
    return text != nullptr && std::memchr(text, '\0', CARD_FILTER_SIZE) != nullptr;
}

// An operation whose whole output is one record at the payload's start.
template <typename Record>
CardError ReadRecord(CardOsHandle handle, std::uint32_t code, Record* record) {
    if (handle == nullptr || record == nullptr) return CARD_ERR_FAILED;
    Exchange exchange;
    const CardError result = exchange.Run(handle, code);
    if (result != CARD_OK) return result;
    std::memcpy(record, exchange.response.payload, sizeof(*record));
    return CARD_OK;
}

}  // namespace

CardError CardGetDeviceInfo(CardOsHandle handle, CardInfo* record) {
    if (handle == nullptr || record == nullptr || record->length == 0) return CARD_ERR_FAILED;
    Exchange exchange;
    exchange.PutWord(0, static_cast<std::uint32_t>(CARD_INFO_SIZE));
    const CardError result = exchange.Run(handle, CARD_IOCTL_GET_DEVICE_INFO);
    if (result != CARD_OK) return result;

    // Never more than the caller holds, the driver delivered, or the
    // response payload contains.
    std::uint32_t count = exchange.Word(0);
    if (count > record->length) count = record->length;
    if (count > CARD_INFO_SIZE) count = static_cast<std::uint32_t>(CARD_INFO_SIZE);
    std::memcpy(record, exchange.response.payload, count);
    record->length = count;
    return CARD_OK;
}

CardError CardGetMacAddresses(CardOsHandle handle, MacAddressPair* pair) {
    return ReadRecord(handle, CARD_IOCTL_GET_MAC_ADDRESSES, pair);
}

CardError CardGetTemperatures(CardOsHandle handle, std::int32_t* boardTemperature,
                              std::int32_t* cpuTemperatures) {
    if (handle == nullptr || (boardTemperature == nullptr && cpuTemperatures == nullptr)) {
        return CARD_ERR_FAILED;
    }
    Exchange exchange;
    const CardError result = exchange.Run(handle, CARD_IOCTL_GET_TEMPERATURES);
    if (result != CARD_OK) return result;
    if (boardTemperature != nullptr) {
        std::memcpy(boardTemperature, exchange.response.payload, sizeof(std::int32_t));
    }
    if (cpuTemperatures != nullptr) {
        std::memcpy(cpuTemperatures, exchange.response.payload + sizeof(std::int32_t),
                    CARD_CPU_COUNT * sizeof(std::int32_t));
    }
    return CARD_OK;
}

CardError CardGetLoad(CardOsHandle handle, std::uint32_t* load) {
    if (handle == nullptr || load == nullptr) return CARD_ERR_FAILED;
    Exchange exchange;
    const CardError result = exchange.Run(handle, CARD_IOCTL_GET_LOAD);
    if (result != CARD_OK) return result;
    *load = exchange.Word(0);
    return CARD_OK;
}

CardError CardGetIpConfiguration(CardOsHandle handle, IpConfiguration* configuration) {
    return ReadRecord(handle, CARD_IOCTL_GET_IP_CONFIGURATION, configuration);
}

CardError CardSetIpConfiguration(CardOsHandle handle, const IpConfiguration* configuration) {
    if (handle == nullptr || configuration == nullptr) return CARD_ERR_FAILED;
    Exchange exchange;
    std::memcpy(exchange.request.payload, configuration, sizeof(*configuration));
    return exchange.Run(handle, CARD_IOCTL_SET_IP_CONFIGURATION);
}

CardError CardGetLogFiles(CardOsHandle handle, const char16_t* folderPath) {
    if (handle == nullptr) return CARD_ERR_FAILED;
    if (folderPath == nullptr) return CARD_ERR_PATH_TOO_LONG;
    std::size_t units = 0;
    while (units < CARD_FOLDER_PATH_UNITS && folderPath[units] != u'\0') ++units;
    if (units == CARD_FOLDER_PATH_UNITS) return CARD_ERR_PATH_TOO_LONG;

    Exchange exchange;
    // The terminator goes too; the field is zeroed behind it.
    std::memcpy(exchange.request.payload, folderPath, (units + 1) * sizeof(char16_t));
    return exchange.Run(handle, CARD_IOCTL_GET_LOG_FILES);
}

CardError CardSetLogging(CardOsHandle handle, LoggingFlags flags, LoggingMethod method,
                         const char* gstreamerFilter, const char* packetCaptureFilter,
                         std::int32_t kavLevel) {
    if (handle == nullptr || !FilterFits(gstreamerFilter) || !FilterFits(packetCaptureFilter)) {
        return CARD_ERR_FAILED;
    }
    Exchange exchange;
    exchange.PutWord(LOGGING_FLAGS_OFFSET, flags);
    exchange.PutWord(LOGGING_METHOD_OFFSET, method);
    std::memcpy(exchange.request.payload + LOGGING_GSTREAMER_OFFSET, gstreamerFilter,
                std::strlen(gstreamerFilter) + 1);
    std::memcpy(exchange.request.payload + LOGGING_CAPTURE_OFFSET, packetCaptureFilter,
                std::strlen(packetCaptureFilter) + 1);
    exchange.PutWord(LOGGING_KAV_LEVEL_OFFSET, static_cast<std::uint32_t>(kavLevel));
    return exchange.Run(handle, CARD_IOCTL_SET_LOGGING);
}

CardError CardSendTerminalInput(CardOsHandle handle, const void* data, std::uint32_t count) {
    if (handle == nullptr || count > CARD_TERMINAL_DATA_SIZE) return CARD_ERR_FAILED;
    if (data == nullptr && count != 0) return CARD_ERR_FAILED;
    Exchange exchange;
    if (count != 0) std::memcpy(exchange.request.payload + TERMINAL_DATA_OFFSET, data, count);
    exchange.PutWord(TERMINAL_COUNT_OFFSET, count);
    return exchange.Run(handle, CARD_IOCTL_SEND_TERMINAL_INPUT);
}

CardError CardReadTerminalOutput(CardOsHandle handle, void* buffer, std::uint32_t* count) {
    if (handle == nullptr || buffer == nullptr || count == nullptr) return CARD_ERR_FAILED;
    Exchange exchange;
    const CardError result = exchange.Run(handle, CARD_IOCTL_READ_TERMINAL_OUTPUT);
    if (result != CARD_OK) return result;

    // A count beyond the caller's capacity or the data field delivers what
    // both hold: the first bytes of the field.
    std::uint32_t delivered = exchange.Word(TERMINAL_COUNT_OFFSET);
    if (delivered > *count) delivered = *count;
    if (delivered > CARD_TERMINAL_DATA_SIZE) delivered = static_cast<std::uint32_t>(CARD_TERMINAL_DATA_SIZE);
    if (delivered != 0) {
        std::memcpy(buffer, exchange.response.payload + TERMINAL_DATA_OFFSET, delivered);
    }
    *count = delivered;
    return CARD_OK;
}
