#include "source_state.h"

namespace orvelin::monitor {

SourceState StateOf(const SourceFacts& f) {
    // Other software's source cannot be judged alive or dead: listed or not, it is only that.
    if (!f.connected && !f.ever_connected && f.foreign) return SourceState::kIncompatible;
    if (!f.listed) return SourceState::kDown;
    if (!f.connected) {
        const bool connecting = !f.ever_connected && f.watched_s < kConnectingS;
        return connecting ? SourceState::kNoPicturesYet : SourceState::kDown;
    }
    if (!f.any_picture) return SourceState::kNoPicturesYet;
    return f.since_last_picture_s > kStalledAfterS ? SourceState::kStalled : SourceState::kLive;
}

const char* StateName(SourceState s) {
    switch (s) {
        case SourceState::kLive:
            return "live";
        case SourceState::kStalled:
            return "stalled";
        case SourceState::kNoPicturesYet:
            return "no_pictures_yet";
        case SourceState::kDown:
            return "down";
        case SourceState::kIncompatible:
            return "incompatible";
    }
    return "down";
}

}  // namespace orvelin::monitor
