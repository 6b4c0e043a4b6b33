// libFuzzer entry: the command's load path. The scratch file is named like a
// mar300 packed file so that that detection is reachable too.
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
    qfuzz::runLoad(file.write(data, size));
    return 0;
}
