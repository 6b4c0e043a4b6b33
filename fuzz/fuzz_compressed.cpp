// libFuzzer entry: gzip and bzip2 decompression, and compressed files read
// through the layer that hands their content to the other readers.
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
    static qfuzz::ScratchFile file(".gz");
    qfuzz::runCompressed(data, size, file.write(data, size));
    return 0;
}
