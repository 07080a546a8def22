// One discovered source, copied by value between the discovery worker, the
// dialog and the receiver worker.
#pragma once

#include <cstdint>

struct SourceRecord {
    char name[260];     // the NDI name, NUL-terminated, never empty when stored
    char address[260];  // the address without its port; may be empty
    uint16_t port;      // 0 when there is none or the address did not fit
};

namespace workers {

// Builds the record for one source description of the runtime. False when the
// description is to be skipped (null, empty or over-long name).
bool MakeSourceRecord(const char* name, const char* addressText, SourceRecord* record);

}  // namespace workers
