// The runtime's debug channel: diagnostics a user needs, never on stdout.
// stderr natively, OutputDebugString on Windows.
#pragma once

#include <functional>
#include <string>

namespace ndirt::debug {

// Writes one line.
void Write(const std::string& line);
// Writes the line only the first time `cause` is named in this process;
// returns whether it was written.
bool Once(const std::string& cause, const std::string& line);
// Lines go to `sink` instead (tests); an empty function restores the channel.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace ndirt::debug
