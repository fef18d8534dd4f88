/* Winsock side of the bridge driver. Runs inside winedevice.exe, an
 * ordinary Wine process, so plain blocking sockets work there. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bridge_net.h"

int BridgeNetStartup(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void BridgeNetCleanup(void) { WSACleanup(); }

BRIDGE_SOCKET BridgeNetConnect(unsigned short port, const char *token, unsigned tokenLength,
                               unsigned timeoutMs) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return BRIDGE_NO_SOCKET;
    DWORD limit = timeoutMs;
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&limit, sizeof(limit));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&limit, sizeof(limit));
    /* Small request/reply pairs: Nagle would hold each back for an ACK. */
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
    struct sockaddr_in address;
    ZeroMemory(&address, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char reply[4];
    unsigned type = 0, length = 0;
    if (connect(s, (const struct sockaddr *)&address, sizeof(address)) != 0 ||
        BridgeNetExchange((BRIDGE_SOCKET)s, BRIDGE_AUTH, token, tokenLength, NULL, 0, &type, reply,
                          sizeof(reply), &length) != 0 ||
        type != (BRIDGE_AUTH | BRIDGE_REPLY_BIT) || length != sizeof(reply) ||
        (reply[0] | reply[1] | reply[2] | reply[3]) != 0) {
        closesocket(s);
        return BRIDGE_NO_SOCKET;
    }
    return (BRIDGE_SOCKET)s;
}

static int SendAll(SOCKET s, const void *data, unsigned length) {
    const char *at = (const char *)data;
    while (length > 0) {
        int sent = send(s, at, (int)length, 0);
        if (sent <= 0) return -1;
        at += sent;
        length -= (unsigned)sent;
    }
    return 0;
}

static int ReceiveAll(SOCKET s, void *data, unsigned length) {
    char *at = (char *)data;
    while (length > 0) {
        int received = recv(s, at, (int)length, 0);
        if (received <= 0) return -1; /* closed, failed or timed out */
        at += received;
        length -= (unsigned)received;
    }
    return 0;
}

static void PutU32(unsigned char *at, unsigned value) {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

static unsigned GetU32(const unsigned char *at) {
    return (unsigned)at[0] | (unsigned)at[1] << 8 | (unsigned)at[2] << 16 |
           (unsigned)at[3] << 24;
}

int BridgeNetExchange(BRIDGE_SOCKET handle, unsigned type, const void *head, unsigned headLength,
                      const void *tail, unsigned tailLength, unsigned *replyType,
                      void *reply, unsigned capacity, unsigned *replyLength) {
    SOCKET s = (SOCKET)handle;
    unsigned char frame[8];
    PutU32(frame, type);
    PutU32(frame + 4, headLength + tailLength);
    if (SendAll(s, frame, sizeof(frame)) != 0 || SendAll(s, head, headLength) != 0 ||
        SendAll(s, tail, tailLength) != 0 || ReceiveAll(s, frame, sizeof(frame)) != 0) {
        return -1;
    }
    unsigned length = GetU32(frame + 4);
    if (length > capacity || length > BRIDGE_MAX_BODY || ReceiveAll(s, reply, length) != 0) {
        return -1;
    }
    *replyType = GetU32(frame);
    *replyLength = length;
    return 0;
}

void BridgeNetClose(BRIDGE_SOCKET s) {
    if (s != BRIDGE_NO_SOCKET) closesocket((SOCKET)s);
}
