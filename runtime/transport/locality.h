// Whether the other end of a connection runs on this machine. A machine name
// is only what the peer says; the address it speaks from is what the network
// shows. The ring (and "same machine" for compression) needs both.
#pragma once

#include <string>

namespace ndirt::transport {

// True for a loopback address (127/8) and for an address of one of this
// machine's interfaces that are up; false for anything else, and for text
// that is not a dotted IPv4 address.
bool IsOwnAddress(const std::string& ip);

// Both: the same machine name (SameMachine) and an address of this machine.
bool ProvenSameMachine(const std::string& peer_machine, const std::string& our_machine, const std::string& peer_ip);

}  // namespace ndirt::transport
