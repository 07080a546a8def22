// The two commands of orvelin-monitor and what they share.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "options.h"
#include "roster.h"
#include "workers/SourceRecord.h"

namespace orvelin::monitor {

// Prints a line to standard output at once.
void Emit(const std::string& line);

// Looks for sources for `wait_s` seconds, or until one matching `wanted`
// shows up when that is not empty; returns them as the console lists them.
std::vector<SourceRecord> Discover(double wait_s, const std::string& wanted, const std::atomic<bool>& stop);

// watch NAME: returns the exit code.
int RunWatch(const Options& o, const std::atomic<bool>& stop);

}  // namespace orvelin::monitor
