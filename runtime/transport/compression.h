// Whether a connection's pictures travel compressed: each end's setting
// ("ndi.orvelin.video.compression" in the settings file), the capability bits
// the receiver's Hello carries, and the decision the sender makes from them
// in the handshake (PROTOCOL.md, "Compressed video").
#pragma once

#include <cstdint>
#include <string>

#include "transport/protocol.h"

namespace ndirt::transport {

enum class Compression : uint8_t {
    Auto,  // compressed between two machines, uncompressed on one
    On,    // compressed, also on one machine
    Off,   // never compressed
};

// "auto", "on" or "off" (without regard to case); anything else is Auto.
Compression ParseCompression(const std::string& text);
const char* CompressionName(Compression c);

// The bits a receiver with this setting puts in its Hello.
uint8_t CodedCaps(Compression receiver);

// The bits of this version's coded pictures that a receiver asking for them
// (`caps` from CodedCaps) adds: odd widths, pictures stripe by stripe, and 8-bit pictures of 16-bit
// sources when `eight_bit` (its colour format delivers 8 bits).
uint8_t CodedFormatCaps(uint8_t caps, bool eight_bit);

// Whether a connection granted compressed pictures gets this picture coded:
// a 16-bit picture only when its receiver delivers 8 bits (else it goes
// uncompressed), an odd width only to a receiver that reads it.
bool CodesPicture(uint8_t receiver_caps, uint32_t fourcc, int width);

// The sender's decision for one connection. Off at either end wins, then On
// at either end; Auto compresses between two machines only (the machine-name
// rule of the ring). A receiver without kCapCoded (an older one) always gets
// uncompressed pictures.
bool UseCoded(Compression sender, uint8_t receiver_caps, bool same_machine);

}  // namespace ndirt::transport
