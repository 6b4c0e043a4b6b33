// libFuzzer entry: MRC header, extended header and frames.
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
    static qfuzz::ScratchFile file(".mrc");
    qfuzz::runMrc(file.write(data, size));
    return 0;
}
