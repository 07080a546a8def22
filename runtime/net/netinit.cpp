#include "net/netinit.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace ndirt::net {

bool Startup() {
#if defined(_WIN32)
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
    return true;
#endif
}

void Cleanup() {
#if defined(_WIN32)
    WSACleanup();
#endif
}

}  // namespace ndirt::net
