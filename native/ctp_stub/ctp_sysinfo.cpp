// Stand-in of the CTP terminal-information library for hosts without it.
//
// What it writes is chosen through the environment, so tests can reach every
// shape of output the real library may leave in the caller's buffer:
//   CORVANE_CTP_STUB_INFO unset   a fixed description of this host, ended by NUL
//   CORVANE_CTP_STUB_INFO=<hex>   exactly those bytes (no NUL added; "" writes
//                                 nothing), at most `length` of them
// Invalid hex writes nothing and returns -1.
#include "ctp_sysinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int CTP_GetSystemInfo(char* buffer, int& length) {
    if (buffer == nullptr || length <= 0) return -1;
    const char* chosen = std::getenv("CORVANE_CTP_STUB_INFO");
    std::string out;
    if (chosen == nullptr) {
        out = "ctp-stub|os=linux|cpu=x86_64";
        out.push_back('\0');
    } else {
        size_t n = std::strlen(chosen);
        if (n % 2) return -1;
        for (size_t i = 0; i < n; i += 2) {
            int hi = hexval(chosen[i]), lo = hexval(chosen[i + 1]);
            if (hi < 0 || lo < 0) return -1;
            out.push_back(static_cast<char>(hi * 16 + lo));
        }
    }
    size_t room = static_cast<size_t>(length);
    size_t n = out.size() < room ? out.size() : room;
    std::memcpy(buffer, out.data(), n);
    length = static_cast<int>(n);
    return 0;
}
