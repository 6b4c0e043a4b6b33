// libFuzzer entry: mar300 header and 16-bit packed pixels.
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
    static qfuzz::ScratchFile file(".pck");
    qfuzz::runMar300(file.write(data, size));
    return 0;
}
