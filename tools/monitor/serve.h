// serve: watches every wanted source with a receiver of its own and serves
// their figures to Prometheus (/metrics) and the monitor's health (/healthz).
#pragma once

#include <atomic>

#include "options.h"

namespace orvelin::monitor {

// Returns the exit code: 0 after SIGTERM/SIGINT, 1 when the address cannot
// be listened on or the runtime cannot look for sources.
int RunServe(const Options& o, const std::atomic<bool>& stop);

}  // namespace orvelin::monitor
