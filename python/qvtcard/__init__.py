"""QVT550 cards from Python, through the qvtcard shared library.

    import qvtcard
    for card in qvtcard.cards():
        print(card.info().name, card.temperatures().board)

Each method of a Card is one card operation; a failed one raises CardError,
whose ``code`` is the card error code. The library is the one next to this
package (a wheel carries it), else the one the system's loader finds
(libqvtcard.so.1 on Linux, qvtcard.dll on Windows).
"""

import ctypes
import ctypes.util
import dataclasses
import enum
import ipaddress
import os
import sys
import weakref

__all__ = [
    "Card", "CardError", "CardInfo", "IpConfiguration", "IpMode", "LogFlag", "LogMethod",
    "MacAddresses", "PortSettings", "Temperatures", "cards", "library_version",
    "CARD_ERR_PATH_TOO_LONG", "CARD_ERR_NO_RESOURCES", "CARD_ERR_FAILED", "CARD_ERR_TRANSFER",
]

# The card error codes of the library itself; any other is the driver's status.
CARD_ERR_PATH_TOO_LONG = 0x01340005
CARD_ERR_NO_RESOURCES = 0x01340009
CARD_ERR_FAILED = 0x0134000A
CARD_ERR_TRANSFER = 0x0134000B

_ABI_MAJOR = 1
_INFO_SIZE = 576
_NAME_UNITS = 256
_CPU_COUNT = 4
_FOLDER_PATH_UNITS = 260
_TERMINAL_DATA_SIZE = 256


class CardError(Exception):
    """A card operation failed; ``code`` is its card error code."""

    def __init__(self, operation, code):
        self.operation = operation
        self.code = code
        super().__init__(f"{operation} failed with card error 0x{code:08X}")


class IpMode(enum.IntEnum):
    DHCP = 0
    STATIC = 1
    AUTO = 2


class LogMethod(enum.IntEnum):
    NONE = 0
    FILE = 1
    PRINT = 2
    ALL = 3


class LogFlag(enum.IntFlag):
    GSTREAMER = 0x001
    PACKET_CAPTURE = 0x002
    KAV_LEVEL = 0x004
    PIPELINE = 0x008
    PROTOCOL_DEBUG = 0x010
    H264_CAPTURE = 0x020
    NV12_CAPTURE = 0x040
    SYSTEM_DIAGNOSTICS = 0x080
    LONG_TERM = 0x100


# --- The records of qvtcard.h ---------------------------------------------------

class _CardInfo(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_uint32),
        ("reserved0", ctypes.c_uint8 * 20),
        ("pciBus", ctypes.c_int32),
        ("pciDevice", ctypes.c_int32),
        ("pciFunction", ctypes.c_int32),
        ("firmwareVersion", ctypes.c_uint32),
        ("reserved1", ctypes.c_uint32),
        ("registrationNumberLow", ctypes.c_uint32),
        ("registrationNumberHigh", ctypes.c_uint32),
        ("name", ctypes.c_uint16 * _NAME_UNITS),
        ("chassis", ctypes.c_int32),
        ("slot", ctypes.c_int32),
        ("reserved2", ctypes.c_uint32),
    ]


class _MacAddressPair(ctypes.Structure):
    _fields_ = [("portA", ctypes.c_uint8 * 6), ("portB", ctypes.c_uint8 * 6)]


class _PortIpSettings(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("mode", "address", "netmask", "gateway", "primaryDns", "alternateDns")]


class _IpConfiguration(ctypes.Structure):
    _fields_ = [("ports", _PortIpSettings * 2)]


assert ctypes.sizeof(_CardInfo) == _INFO_SIZE
assert ctypes.sizeof(_MacAddressPair) == 12
assert ctypes.sizeof(_IpConfiguration) == 48


# --- Finding and binding the library ----------------------------------------------

def _library_names():
    if sys.platform == "win32":
        return "qvtcard.dll", "qvtcard"
    return "libqvtcard.so.1", None


def _load_library():
    file_name, short_name = _library_names()
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), file_name)
    if os.path.exists(beside):
        return ctypes.CDLL(beside)
    # The system's loader: LD_LIBRARY_PATH and the loader cache on Linux; on
    # Windows a qvtcard.dll on PATH, else the standard DLL search.
    if short_name is not None:
        found = ctypes.util.find_library(short_name)
        if found:
            return ctypes.CDLL(found)
    try:
        return ctypes.CDLL(file_name)
    except OSError as error:
        raise ImportError(f"qvtcard: cannot load {file_name}: {error}") from error


_Card = ctypes.c_void_p
_Error = ctypes.c_uint32

_SIGNATURES = {
    "QvtCardVersion": (ctypes.c_uint32, []),
    "QvtCardOpenAll": (ctypes.c_size_t, [ctypes.POINTER(_Card), ctypes.c_size_t]),
    "QvtCardClose": (_Error, [_Card]),
    "QvtCardGetDeviceInfo": (_Error, [_Card, ctypes.POINTER(_CardInfo)]),
    "QvtCardGetMacAddresses": (_Error, [_Card, ctypes.POINTER(_MacAddressPair)]),
    "QvtCardGetTemperatures": (_Error, [_Card, ctypes.POINTER(ctypes.c_int32),
                                        ctypes.POINTER(ctypes.c_int32)]),
    "QvtCardGetLoad": (_Error, [_Card, ctypes.POINTER(ctypes.c_uint32)]),
    "QvtCardGetIpConfiguration": (_Error, [_Card, ctypes.POINTER(_IpConfiguration)]),
    "QvtCardSetIpConfiguration": (_Error, [_Card, ctypes.POINTER(_IpConfiguration)]),
    "QvtCardGetLogFiles": (_Error, [_Card, ctypes.POINTER(ctypes.c_uint16)]),
    "QvtCardSetLogging": (_Error, [_Card, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                   ctypes.c_char_p, ctypes.c_int32]),
    "QvtCardSendTerminalInput": (_Error, [_Card, ctypes.c_void_p, ctypes.c_uint32]),
    "QvtCardReadTerminalOutput": (_Error, [_Card, ctypes.c_void_p,
                                           ctypes.POINTER(ctypes.c_uint32)]),
}

_lib = _load_library()
for _name, (_result, _arguments) in _SIGNATURES.items():
    _function = getattr(_lib, _name)
    _function.restype = _result
    _function.argtypes = _arguments

def library_version():
    """The loaded library's version, as "major.minor.patch"."""
    version = _lib.QvtCardVersion()
    return f"{version >> 24}.{(version >> 8) & 0xFFFF}.{version & 0xFF}"


if _lib.QvtCardVersion() >> 24 != _ABI_MAJOR:
    raise ImportError(f"qvtcard: the library loaded is version {library_version()}, "
                      f"this package needs {_ABI_MAJOR}.x")


def _check(operation, code):
    if code != 0:
        raise CardError(operation, code)


# --- What the operations return -------------------------------------------------

@dataclasses.dataclass(frozen=True)
class CardInfo:
    name: str
    chassis: int
    slot: int
    pci_bus: int
    pci_device: int
    pci_function: int
    firmware_version: tuple  # (major, minor, patch)
    registration_number: int  # the card's 64-bit unique number


@dataclasses.dataclass(frozen=True)
class MacAddresses:
    port_a: str  # "00:1a:2b:3c:4d:5e"
    port_b: str


@dataclasses.dataclass(frozen=True)
class Temperatures:
    """Degrees Celsius, to the thousandth the card reports."""
    board: float
    cpus: tuple  # four values


@dataclasses.dataclass
class PortSettings:
    """One port's IPv4 settings; addresses as dotted text."""
    mode: int  # an IpMode, or whatever other value the card holds
    address: str = "0.0.0.0"
    netmask: str = "0.0.0.0"
    gateway: str = "0.0.0.0"
    primary_dns: str = "0.0.0.0"
    alternate_dns: str = "0.0.0.0"


@dataclasses.dataclass
class IpConfiguration:
    eth0: PortSettings
    eth1: PortSettings


_ADDRESS_FIELDS = (("address", "address"), ("netmask", "netmask"), ("gateway", "gateway"),
                   ("primary_dns", "primaryDns"), ("alternate_dns", "alternateDns"))


def _port_from_record(record):
    mode = record.mode
    settings = PortSettings(IpMode(mode) if mode in IpMode._value2member_map_ else mode)
    for attribute, field in _ADDRESS_FIELDS:
        setattr(settings, attribute, str(ipaddress.IPv4Address(getattr(record, field))))
    return settings


def _port_to_record(settings, record):
    record.mode = int(settings.mode)
    for attribute, field in _ADDRESS_FIELDS:
        setattr(record, field, int(ipaddress.IPv4Address(getattr(settings, attribute))))


def _mac(octets):
    return ":".join(f"{octet:02x}" for octet in octets)


def _utf16_text(units):
    units = list(units)
    end = units.index(0) if 0 in units else len(units)
    raw = bytes(byte for unit in units[:end] for byte in (unit & 0xFF, unit >> 8))
    return raw.decode("utf-16-le", errors="replace")


def _filter_bytes(text):
    return text.encode() if isinstance(text, str) else bytes(text)


# --- Cards -------------------------------------------------------------------------

class Card:
    """One open card. Closed by close(), at the end of a ``with`` block, or
    when the object goes away."""

    def __init__(self, handle, number):
        self._handle = _Card(handle)
        self.number = number  # counted from 1, as qvtctl's -d
        self._closer = weakref.finalize(self, _lib.QvtCardClose, self._handle)

    def __repr__(self):
        return f"<qvtcard.Card {self.number}{'' if self._closer.alive else ' closed'}>"

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        self._closer()

    @property
    def _open_handle(self):
        if not self._closer.alive:
            raise ValueError("the card is closed")
        return self._handle

    def info(self):
        record = _CardInfo(length=_INFO_SIZE)
        _check("QvtCardGetDeviceInfo", _lib.QvtCardGetDeviceInfo(self._open_handle,
                                                                  ctypes.byref(record)))
        version = record.firmwareVersion
        return CardInfo(
            name=_utf16_text(record.name), chassis=record.chassis, slot=record.slot,
            pci_bus=record.pciBus, pci_device=record.pciDevice, pci_function=record.pciFunction,
            firmware_version=((version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF),
            registration_number=(record.registrationNumberHigh << 32)
            | record.registrationNumberLow)

    def macs(self):
        pair = _MacAddressPair()
        _check("QvtCardGetMacAddresses",
               _lib.QvtCardGetMacAddresses(self._open_handle, ctypes.byref(pair)))
        return MacAddresses(_mac(pair.portA), _mac(pair.portB))

    def temperatures(self):
        board = ctypes.c_int32()
        cpus = (ctypes.c_int32 * _CPU_COUNT)()
        _check("QvtCardGetTemperatures",
               _lib.QvtCardGetTemperatures(self._open_handle, ctypes.byref(board), cpus))
        return Temperatures(board.value / 1000, tuple(value / 1000 for value in cpus))

    def load(self):
        """The device load in percent."""
        load = ctypes.c_uint32()
        _check("QvtCardGetLoad", _lib.QvtCardGetLoad(self._open_handle, ctypes.byref(load)))
        return load.value

    def ip_configuration(self):
        record = _IpConfiguration()
        _check("QvtCardGetIpConfiguration",
               _lib.QvtCardGetIpConfiguration(self._open_handle, ctypes.byref(record)))
        return IpConfiguration(_port_from_record(record.ports[0]),
                               _port_from_record(record.ports[1]))

    def set_ip_configuration(self, configuration=None, *, eth0=None, eth1=None):
        """Writes both ports' settings. Give a whole IpConfiguration, or one or
        both ports by keyword: a port not given keeps what the card holds."""
        if configuration is None:
            configuration = self.ip_configuration()
        configuration = IpConfiguration(eth0 or configuration.eth0, eth1 or configuration.eth1)
        record = _IpConfiguration()
        _port_to_record(configuration.eth0, record.ports[0])
        _port_to_record(configuration.eth1, record.ports[1])
        _check("QvtCardSetIpConfiguration",
               _lib.QvtCardSetIpConfiguration(self._open_handle, ctypes.byref(record)))

    def get_log_files(self, folder):
        """Has the driver store the card's log files in `folder`, which is
        made if it does not exist."""
        path = os.path.abspath(os.fspath(folder))
        os.makedirs(path, exist_ok=True)
        units = path.encode("utf-16-le")
        count = len(units) // 2
        # A longer path is the library's to refuse, with its own code.
        text = (ctypes.c_uint16 * max(count + 1, 1)).from_buffer_copy(units + b"\0\0")
        _check("QvtCardGetLogFiles", _lib.QvtCardGetLogFiles(self._open_handle, text))

    def set_logging(self, method, flags=LogFlag(0), gstreamer_filter="",
                    packet_capture_filter="", kav_level=0):
        """Sets how (a LogMethod) and what (LogFlag bits) the card logs; the
        filters are texts of at most 127 bytes. Everything is sent as given."""
        _check("QvtCardSetLogging",
               _lib.QvtCardSetLogging(self._open_handle, int(flags), int(method),
                                      _filter_bytes(gstreamer_filter),
                                      _filter_bytes(packet_capture_filter), int(kav_level)))

    def send_terminal_input(self, data):
        """Sends up to 256 bytes to the card's command shell."""
        data = bytes(data)
        _check("QvtCardSendTerminalInput",
               _lib.QvtCardSendTerminalInput(self._open_handle, data, len(data)))

    def read_terminal_output(self):
        """What the card's command shell wrote since the last read (up to 256
        bytes; b"" when nothing)."""
        buffer = ctypes.create_string_buffer(_TERMINAL_DATA_SIZE)
        count = ctypes.c_uint32(_TERMINAL_DATA_SIZE)
        _check("QvtCardReadTerminalOutput",
               _lib.QvtCardReadTerminalOutput(self._open_handle, buffer, ctypes.byref(count)))
        return buffer.raw[:count.value]


def cards():
    """Opens every card present, in qvtctl's order (card N of qvtctl is
    element N-1); [] when there is none or no driver."""
    capacity = 16
    while True:
        handles = (_Card * capacity)()
        count = _lib.QvtCardOpenAll(handles, capacity)
        if count < capacity:
            return [Card(handles[i], i + 1) for i in range(count)]
        # Perhaps more cards than room: close these and ask again with more.
        for i in range(count):
            _lib.QvtCardClose(handles[i])
        capacity *= 4
