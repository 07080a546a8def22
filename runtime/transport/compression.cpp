#include "transport/compression.h"

#include "pixels/formats.h"

#include <algorithm>
#include <cctype>

namespace ndirt::transport {

Compression ParseCompression(const std::string& text) {
    std::string t;
    for (char ch : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t == "on") return Compression::On;
    if (t == "off") return Compression::Off;
    return Compression::Auto;
}

const char* CompressionName(Compression c) {
    switch (c) {
        case Compression::On: return "on";
        case Compression::Off: return "off";
        default: return "auto";
    }
}

uint8_t CodedCaps(Compression receiver) {
    switch (receiver) {
        case Compression::Off: return 0;
        case Compression::On: return kCapCoded | kCapCodedForce;
        default: return kCapCoded;
    }
}

uint8_t CodedFormatCaps(uint8_t caps, bool eight_bit) {
    if ((caps & kCapCoded) == 0) return caps;
    return caps | kCapCodedOdd | kCapStripes | (eight_bit ? kCapEightBit : 0);
}

bool CodesPicture(uint8_t caps, uint32_t fourcc, int width) {
    if (fourcc == pixels::kP216 || fourcc == pixels::kPA16) return (caps & kCapEightBit) != 0;
    return width % 2 == 0 || (caps & kCapCodedOdd) != 0;
}

bool UseCoded(Compression sender, uint8_t receiver_caps, bool same_machine) {
    if (sender == Compression::Off || (receiver_caps & kCapCoded) == 0) return false;
    if (sender == Compression::On || (receiver_caps & kCapCodedForce) != 0) return true;
    return !same_machine;
}

}  // namespace ndirt::transport
