// Socket layer start-up (Winsock needs it; POSIX does not).
#pragma once

namespace ndirt::net {
bool Startup();
void Cleanup();
}  // namespace ndirt::net
