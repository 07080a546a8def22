// The runtime's debug channel: what a user needs to know about something the
// runtime cannot do (a peer it cannot receive from, say) goes here, once per
// cause, and never to stdout. Natively the channel is stderr; on Windows it is
// OutputDebugString, which a debugger or a debug-output viewer shows, and
// stderr as well in a console program (the command-line tools).
#pragma once

#include <functional>
#include <string>

namespace ndirt::debug {

// Writes one line (no newline needed).
void Write(const std::string& line);

// Writes the line only the first time `cause` is named in this process;
// returns whether it was written.
bool Once(const std::string& cause, const std::string& line);

// Tests: every written line goes to `sink` instead of the channel (an empty
// function restores the channel). Causes already reported stay reported.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace ndirt::debug
