// The records of qvtcard.h are those of api/card_api.h byte for byte, and its
// constants have the same values: the C library passes pointers to the one as
// the other. Checked by the compiler in both builds; nothing to run.
#include "api/card_api.h"
#include "capi/qvtcard.h"

#include <cstddef>
#include <type_traits>

// Same offset, same size, same kind of value.
#define SAME_FIELD(cRecord, cxxRecord, field)                                              \
    static_assert(offsetof(cRecord, field) == offsetof(cxxRecord, field),                  \
                  #cRecord "." #field " offset");                                           \
    static_assert(sizeof(cRecord::field) == sizeof(cxxRecord::field), #cRecord "." #field " size"); \
    static_assert(std::is_signed<std::remove_all_extents<decltype(cRecord::field)>::type>::value == \
                      std::is_signed<std::remove_all_extents<decltype(cxxRecord::field)>::type>::value, \
                  #cRecord "." #field " signedness")

#define SAME_RECORD(cRecord, cxxRecord)                                  \
    static_assert(sizeof(cRecord) == sizeof(cxxRecord), #cRecord " size"); \
    static_assert(alignof(cRecord) == alignof(cxxRecord), #cRecord " alignment")

SAME_RECORD(QvtCardInfo, CardInfo);
SAME_FIELD(QvtCardInfo, CardInfo, length);
SAME_FIELD(QvtCardInfo, CardInfo, reserved0);
SAME_FIELD(QvtCardInfo, CardInfo, pciBus);
SAME_FIELD(QvtCardInfo, CardInfo, pciDevice);
SAME_FIELD(QvtCardInfo, CardInfo, pciFunction);
SAME_FIELD(QvtCardInfo, CardInfo, firmwareVersion);
SAME_FIELD(QvtCardInfo, CardInfo, reserved1);
SAME_FIELD(QvtCardInfo, CardInfo, registrationNumberLow);
SAME_FIELD(QvtCardInfo, CardInfo, registrationNumberHigh);
SAME_FIELD(QvtCardInfo, CardInfo, name);
SAME_FIELD(QvtCardInfo, CardInfo, chassis);
SAME_FIELD(QvtCardInfo, CardInfo, slot);
SAME_FIELD(QvtCardInfo, CardInfo, reserved2);

SAME_RECORD(QvtMacAddressPair, MacAddressPair);
SAME_FIELD(QvtMacAddressPair, MacAddressPair, portA);
SAME_FIELD(QvtMacAddressPair, MacAddressPair, portB);

SAME_RECORD(QvtPortIpSettings, PortIpSettings);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, mode);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, address);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, netmask);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, gateway);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, primaryDns);
SAME_FIELD(QvtPortIpSettings, PortIpSettings, alternateDns);

SAME_RECORD(QvtIpConfiguration, IpConfiguration);
SAME_FIELD(QvtIpConfiguration, IpConfiguration, ports);

#define SAME_CONSTANT(cName, cxxName) static_assert(cName == cxxName, #cName)
SAME_CONSTANT(QVTCARD_OK, CARD_OK);
SAME_CONSTANT(QVTCARD_ERR_PATH_TOO_LONG, CARD_ERR_PATH_TOO_LONG);
SAME_CONSTANT(QVTCARD_ERR_NO_RESOURCES, CARD_ERR_NO_RESOURCES);
SAME_CONSTANT(QVTCARD_ERR_FAILED, CARD_ERR_FAILED);
SAME_CONSTANT(QVTCARD_ERR_TRANSFER, CARD_ERR_TRANSFER);
SAME_CONSTANT(QVTCARD_INFO_SIZE, CARD_INFO_SIZE);
SAME_CONSTANT(QVTCARD_NAME_UNITS, CARD_NAME_UNITS);
SAME_CONSTANT(QVTCARD_CPU_COUNT, CARD_CPU_COUNT);
SAME_CONSTANT(QVTCARD_PORT_COUNT, CARD_PORT_COUNT);
SAME_CONSTANT(QVTCARD_IP_MODE_DHCP, IP_MODE_DHCP);
SAME_CONSTANT(QVTCARD_IP_MODE_STATIC, IP_MODE_STATIC);
SAME_CONSTANT(QVTCARD_IP_MODE_AUTO, IP_MODE_AUTO);
SAME_CONSTANT(QVTCARD_LOG_METHOD_NONE, LOG_METHOD_NONE);
SAME_CONSTANT(QVTCARD_LOG_METHOD_FILE, LOG_METHOD_FILE);
SAME_CONSTANT(QVTCARD_LOG_METHOD_PRINT, LOG_METHOD_PRINT);
SAME_CONSTANT(QVTCARD_LOG_METHOD_ALL, LOG_METHOD_ALL);
SAME_CONSTANT(QVTCARD_LOG_FLAG_GSTREAMER, LOG_FLAG_GSTREAMER);
SAME_CONSTANT(QVTCARD_LOG_FLAG_PACKET_CAPTURE, LOG_FLAG_PACKET_CAPTURE);
SAME_CONSTANT(QVTCARD_LOG_FLAG_KAV_LEVEL, LOG_FLAG_KAV_LEVEL);
SAME_CONSTANT(QVTCARD_LOG_FLAG_PIPELINE, LOG_FLAG_PIPELINE);
SAME_CONSTANT(QVTCARD_LOG_FLAG_PROTOCOL_DEBUG, LOG_FLAG_PROTOCOL_DEBUG);
SAME_CONSTANT(QVTCARD_LOG_FLAG_H264_CAPTURE, LOG_FLAG_H264_CAPTURE);
SAME_CONSTANT(QVTCARD_LOG_FLAG_NV12_CAPTURE, LOG_FLAG_NV12_CAPTURE);
SAME_CONSTANT(QVTCARD_LOG_FLAG_SYSTEM_DIAGNOSTICS, LOG_FLAG_SYSTEM_DIAGNOSTICS);
SAME_CONSTANT(QVTCARD_LOG_FLAG_LONG_TERM, LOG_FLAG_LONG_TERM);
SAME_CONSTANT(QVTCARD_FOLDER_PATH_UNITS, CARD_FOLDER_PATH_UNITS);
SAME_CONSTANT(QVTCARD_FILTER_SIZE, CARD_FILTER_SIZE);
SAME_CONSTANT(QVTCARD_TERMINAL_DATA_SIZE, CARD_TERMINAL_DATA_SIZE);

// One version.
SAME_CONSTANT(QVTCARD_VERSION_MAJOR, CARD_API_VERSION_MAJOR);
SAME_CONSTANT(QVTCARD_VERSION_MINOR, CARD_API_VERSION_MINOR);
SAME_CONSTANT(QVTCARD_VERSION_PATCH, CARD_API_VERSION_PATCH);
SAME_CONSTANT(QVTCARD_VERSION, CARD_API_VERSION);
SAME_CONSTANT(QVTCARD_MAKE_VERSION(3, 1000, 7), CARD_API_MAKE_VERSION(3, 1000, 7));

// The element types that the operations take by pointer.
static_assert(std::is_same<QvtCardError, CardError>::value, "card error codes");
static_assert(sizeof(QvtCardInfo::name[0]) == sizeof(char16_t), "UTF-16 code units");
static_assert(sizeof(QvtCard*) == sizeof(CardOsHandle), "a card is its OS handle");
