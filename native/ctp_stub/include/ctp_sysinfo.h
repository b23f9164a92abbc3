// Terminal-information call of the CTP platform, as the hosts that carry the
// real library declare it. On this host a small stand-in library answers it.
#pragma once

#if defined(_WIN32)
#define CTP_SYSINFO_API __declspec(dllimport)
#else
#define CTP_SYSINFO_API __attribute__((visibility("default")))
#endif

// Writes the terminal information into `buffer` as bytes ended by a zero
// byte; `length` holds the room in `buffer` on entry and the number of bytes
// written on return. Returns 0 on success.
CTP_SYSINFO_API int CTP_GetSystemInfo(char* buffer, int& length);
