/* Host paths for the bridge driver, from qvthost.dll: this needs kernel32,
 * which the driver itself must not import. */
#ifndef QVT_BRIDGE_PATH_H
#define QVT_BRIDGE_PATH_H

/* Rewrites the NUL-terminated UTF-16 Windows path in path (capacity code
 * units) as the Linux path Wine maps it to, so that qvtsim, which stores log
 * files on the Linux side, finds the folder qvtctl.exe named. Leaves the path
 * as it is when Wine cannot map it or the result does not fit. */
void BridgeHostPath(unsigned short *path, unsigned capacity);

#endif
