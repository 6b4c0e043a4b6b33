// libFuzzer entry: R-AXIS header block and pixel records.
#include "fuzz_common.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qfuzz::limitAllocations(size);
    qfuzz::runRaxis(data, size);
    return 0;
}
