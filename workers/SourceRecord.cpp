/*
 * Fills a SourceRecord from a source's name and address text, splitting the address at its last
 * colon into host and port.
 */
#include "workers/SourceRecord.h"

#include <cstring>

#include "workers/ParseInt.h"

namespace workers {

namespace {
// Copies text of `length` bytes when it fits the 260-byte field with its NUL.
bool CopyBounded(char (&field)[260], const char* text, size_t length) {
    // A length of 260 leaves no room for the NUL, so the field is cleared.
    if (length >= sizeof(field)) {
        field[0] = '\0';
        return false;
    }
    memcpy(field, text, length);
    field[length] = '\0';
    return true;
}
}  // namespace

bool MakeSourceRecord(const char* name, const char* addressText, SourceRecord* record) {
    memset(record, 0, sizeof(*record));
    if (name == nullptr || name[0] == '\0') return false;
    if (!CopyBounded(record->name, name, strnlen(name, sizeof(record->name)))) return false;

    if (addressText == nullptr || addressText[0] == '\0') return true;
    const char* colon = strrchr(addressText, ':');
    if (colon != nullptr) {
        record->port = static_cast<uint16_t>(static_cast<uint32_t>(ParseInt(colon + 1)) & 0xFFFFu);
        if (!CopyBounded(record->address, addressText, static_cast<size_t>(colon - addressText))) record->port = 0;
    } else {
        CopyBounded(record->address, addressText, strnlen(addressText, sizeof(record->address)));
    }
    return true;
}

}  // namespace workers
