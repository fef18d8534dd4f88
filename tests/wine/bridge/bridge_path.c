/* Windows path to Linux path with Wine's own mapping of drives (Z: is /). */
#include <windows.h>

#include "bridge_path.h"

typedef char *(CDECL *UnixFileNameFunction)(LPCWSTR);

void BridgeHostPath(unsigned short *path, unsigned capacity) {
    if (capacity == 0) return;
    UnixFileNameFunction toUnix = (UnixFileNameFunction)(void (*)(void))GetProcAddress(
        GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (toUnix == NULL) return;
    WCHAR dosPath[MAX_PATH + 1];
    unsigned n = 0;
    while (n < capacity && n < MAX_PATH && path[n] != 0) {
        dosPath[n] = path[n];
        ++n;
    }
    if (n == 0) return;
    dosPath[n] = 0;
    char *unixPath = toUnix(dosPath);
    if (unixPath == NULL) return;
    WCHAR converted[MAX_PATH + 1];
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, unixPath, -1, converted,
                                    MAX_PATH + 1);
    HeapFree(GetProcessHeap(), 0, unixPath);
    if (units <= 0 || (unsigned)units > capacity) return; /* units counts the NUL */
    for (int i = 0; i < units; ++i) path[i] = converted[i];
    for (unsigned i = (unsigned)units; i < capacity; ++i) path[i] = 0;
}
