#include "core/result_arena.h"
#include "interface/TavrinAPI.h"

// Gives back a result record: the arena whose address stands in the 8 bytes before it goes
// whole, with every array, string and cell of the record.
int releasedata(void* record) {
    tavrin::clistchunkwraper::ReleaseRecord(record);
    return 0;
}
