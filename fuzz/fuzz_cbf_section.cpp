// libFuzzer entry: CBF layout scan, MIME header and byte-offset decoder, on
// the input's bytes in memory.
#include "fuzz_common.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qfuzz::limitAllocations(size);
    qfuzz::runCbfSection(data, size);
    return 0;
}
