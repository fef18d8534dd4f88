#pragma once
// The Win32 subset that the utility calls. The Windows build takes it from the
// SDK; elsewhere platform/ supplies a stand-in with the same names and the
// behaviour the utility relies on. Code above platform/ includes only this.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <setupapi.h>
#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif
#else
#include "platform/linux/win32_subset.h"
#endif

#include "platform/host_text.h"
