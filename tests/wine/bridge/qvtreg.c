/* qvtreg.exe PORT SERVICE: asks qvtsim on 127.0.0.1:PORT how many card
 * interfaces it has (after AUTH with the token of the service's
 * Parameters\Token, as the driver sends it) and registers as many
 * root-enumerated devices,
 * ROOT\QVT550\0000 and on, for the bridge driver SERVICE. From the next boot
 * of the Wine prefix on, the service starts with the prefix and its AddDevice
 * runs once for each device. Prints one line per device: "added", or "kept"
 * when it was there already. Then has a running bridge driver probe its
 * cards again.
 *
 * Like the bridge driver, a C program with its own copy of the protocol's
 * message types and class GUID bytes.
 */
#include <winsock2.h>
#include <windows.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The bridge driver's control request: probe every card again. */
#define BRIDGE_IOCTL_REFRESH CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)

static const char HardwareId[] = "ROOT\\QVT550\0"; /* a REG_MULTI_SZ */

static int Register(HDEVINFO set, unsigned index, const char *service) {
    char instance[32];
    snprintf(instance, sizeof(instance), "ROOT\\QVT550\\%04u", index);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof(device);
    /* An unknown class: the bridge needs no installer of its own. */
    GUID noClass;
    memset(&noClass, 0, sizeof(noClass));
    if (!SetupDiCreateDeviceInfoA(set, instance, &noClass, NULL, NULL, 0, &device)) {
        DWORD error = GetLastError();
        if (error == ERROR_DEVINST_ALREADY_EXISTS) {
            printf("%s kept\n", instance);
            return 0;
        }
        printf("%s: SetupDiCreateDeviceInfoA failed, error %lu\n", instance, error);
        return 1;
    }
    if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                           (const BYTE *)HardwareId, sizeof(HardwareId)) ||
        !SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, (const BYTE *)service,
                                           (DWORD)strlen(service) + 1) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        printf("%s: registration failed, error %lu\n", instance, GetLastError());
        return 1;
    }
    printf("%s added\n", instance);
    return 0;
}

static int ReceiveAll(SOCKET s, unsigned char *at, int length) {
    while (length > 0) {
        int received = recv(s, (char *)at, length, 0);
        if (received <= 0) return -1;
        at += received;
        length -= received;
    }
    return 0;
}

/* The service's Parameters\Token into token (capacity bytes); its length,
 * or -1 when there is none. */
static long ReadToken(const char *service, char *token, DWORD capacity) {
    char key[256];
    snprintf(key, sizeof(key), "System\\CurrentControlSet\\Services\\%s\\Parameters", service);
    DWORD size = capacity;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key, "Token", RRF_RT_REG_SZ, NULL, token, &size) !=
            ERROR_SUCCESS ||
        size < 2) {
        return -1;
    }
    return (long)strlen(token);
}

static int SendAll(SOCKET s, const unsigned char *at, int length) {
    while (length > 0) {
        int sent = send(s, (const char *)at, length, 0);
        if (sent <= 0) return -1;
        at += sent;
        length -= sent;
    }
    return 0;
}

/* AUTH with the token: 0 when qvtsim accepted it. */
static int Authenticate(SOCKET s, const char *token, long length) {
    unsigned char header[8] = {4, 0, 0, 0, (unsigned char)length, (unsigned char)(length >> 8), 0, 0};
    unsigned char reply[12];
    if (SendAll(s, header, sizeof(header)) != 0 ||
        SendAll(s, (const unsigned char *)token, (int)length) != 0 ||
        ReceiveAll(s, reply, sizeof(reply)) != 0) {
        return -1;
    }
    return reply[0] == 0x84 && reply[4] == 4 && reply[8] == 0 && reply[9] == 0 && reply[10] == 0 &&
                   reply[11] == 0
               ? 0
               : -1;
}

/* The count of an ENUMERATE reply for the cards' interface class; -1 when
 * qvtsim cannot be asked. */
static long CountInterfaces(unsigned short port, const char *token, long tokenLength) {
    static const unsigned char request[24] = {
        1, 0, 0, 0, 16, 0, 0, 0,                 /* ENUMERATE, 16 bytes */
        0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F, /* the class GUID */
        0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    long count = -1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char reply[12];
    if (s != INVALID_SOCKET &&
        connect(s, (const struct sockaddr *)&address, sizeof(address)) == 0 &&
        Authenticate(s, token, tokenLength) == 0 &&
        SendAll(s, request, sizeof(request)) == 0 &&
        ReceiveAll(s, reply, sizeof(reply)) == 0 && reply[0] == 0x81) {
        count = (long)((unsigned long)reply[8] | (unsigned long)reply[9] << 8 |
                       (unsigned long)reply[10] << 16 | (unsigned long)reply[11] << 24);
    }
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return count;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("usage: qvtreg PORT SERVICE\n");
        return 2;
    }
    char token[257];
    long tokenLength = ReadToken(argv[2], token, sizeof(token));
    if (tokenLength <= 0) {
        printf("the service %s has no Parameters\\Token\n", argv[2]);
        return 1;
    }
    long count = CountInterfaces((unsigned short)strtoul(argv[1], NULL, 10), token, tokenLength);
    if (count < 0) {
        printf("qvtsim does not answer on port %s\n", argv[1]);
        return 1;
    }
    GUID noClass;
    memset(&noClass, 0, sizeof(noClass));
    HDEVINFO set = SetupDiCreateDeviceInfoList(&noClass, NULL);
    if (set == INVALID_HANDLE_VALUE) {
        printf("SetupDiCreateDeviceInfoList failed, error %lu\n", GetLastError());
        return 1;
    }
    int failed = 0;
    for (unsigned i = 0; i < (unsigned)count; ++i) failed |= Register(set, i, argv[2]);
    SetupDiDestroyDeviceInfoList(set);

    /* A running driver probes its cards again, for qvtsim's cards may have
     * changed; a driver that is not loaded yet probes them when it starts. */
    HANDLE control = CreateFileA("\\\\.\\QvtBridge", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                 OPEN_EXISTING, 0, NULL);
    if (control != INVALID_HANDLE_VALUE) {
        DWORD bytes = 0;
        if (DeviceIoControl(control, BRIDGE_IOCTL_REFRESH, NULL, 0, NULL, 0, &bytes, NULL)) {
            printf("cards probed\n");
        } else {
            printf("probing the cards failed, error %lu\n", GetLastError());
            failed = 1;
        }
        CloseHandle(control);
    }
    return failed;
}
