// Placeholder until multicast DNS discovery is in place: nothing is advertised
// and nothing resolves.
#include "discovery/discovery.h"

namespace ndirt::discovery {

std::unique_ptr<Advertisement> Advertise(const std::string&, uint16_t, const char*) { return nullptr; }
std::string Resolve(const std::string&, uint32_t) { return {}; }
std::string MachineName() { return "LOCALHOST"; }

}  // namespace ndirt::discovery
