/* The bridge driver's connection to the virtual card driver on 127.0.0.1.
 * Kept apart from the driver proper: Winsock wants the user-mode headers and
 * those do not mix with the DDK's, so only plain C types cross this line. */
#ifndef QVT_BRIDGE_NET_H
#define QVT_BRIDGE_NET_H

typedef unsigned long long BRIDGE_SOCKET;
#define BRIDGE_NO_SOCKET (~0ULL)

/* Message types of the virtual driver protocol. */
#define BRIDGE_ENUMERATE 1u
#define BRIDGE_OPEN 2u
#define BRIDGE_IOCTL 3u
#define BRIDGE_AUTH 4u
#define BRIDGE_REPLY_BIT 0x80u
#define BRIDGE_MAX_BODY 65536u
#define BRIDGE_MAX_TOKEN 256u

/* 0 when Winsock is ready. */
int BridgeNetStartup(void);
void BridgeNetCleanup(void);

/* Connects to 127.0.0.1:port with send and receive time limits of
 * timeoutMs and sends AUTH with the token, as every TCP connection to qvtsim
 * must begin; BRIDGE_NO_SOCKET when any of it fails. */
BRIDGE_SOCKET BridgeNetConnect(unsigned short port, const char *token, unsigned tokenLength,
                               unsigned timeoutMs);

/* Sends one message whose body is head followed by tail, then reads the
 * reply's header and body into reply (up to capacity bytes). 0 on success;
 * -1 when the connection broke, timed out or the reply does not fit. */
int BridgeNetExchange(BRIDGE_SOCKET s, unsigned type, const void *head, unsigned headLength,
                      const void *tail, unsigned tailLength, unsigned *replyType,
                      void *reply, unsigned capacity, unsigned *replyLength);

void BridgeNetClose(BRIDGE_SOCKET s);

#endif
