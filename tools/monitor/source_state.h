// The one state a watched source is in, from what the monitor knows of it:
// whether discovery lists it, whether its receiver is connected, when the last
// picture came and whether its stream port was found to speak another
// protocol. A pure function: serve exports it, and anything else that shows
// sources (a web page, say) can call it with the same figures.
#pragma once

#include <array>

namespace orvelin::monitor {

enum class SourceState { kLive, kStalled, kNoPicturesYet, kDown, kIncompatible };

// Every state, in the order they are exported.
constexpr std::array<SourceState, 5> kSourceStates = {SourceState::kLive, SourceState::kStalled,
                                                      SourceState::kNoPicturesYet, SourceState::kDown,
                                                      SourceState::kIncompatible};

// A picture older than this (seconds) on a connected source: stalled.
constexpr double kStalledAfterS = 5.0;
// How long a receiver may take to connect before a listed source that it
// cannot reach counts as down (its first attempts and one handshake).
constexpr double kConnectingS = 5.0;

struct SourceFacts {
    bool listed = true;          // discovery lists it now
    bool connected = false;      // the receiver is connected now
    bool ever_connected = false; // since watching began
    bool foreign = false;        // its port answered, but not in this runtime's protocol
    bool any_picture = false;    // since watching began
    double since_last_picture_s = 0;  // or since watching began, before any
    double watched_s = 0;             // since watching began
};

// live: connected, a picture within kStalledAfterS; stalled: connected, but
// the last picture is older; no pictures yet: connected and no picture ever
// (or still connecting for the first time); down: not listed, or listed but
// not reachable (its connection lost, or never made after kConnectingS);
// incompatible: never connected and its port speaks another protocol, listed
// or not (a source that could never be received is not an outage when it
// goes).
SourceState StateOf(const SourceFacts& f);

// The label value: "live", "stalled", "no_pictures_yet", "down", "incompatible".
const char* StateName(SourceState s);

}  // namespace orvelin::monitor
