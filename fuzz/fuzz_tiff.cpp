// libFuzzer entry: TIFF files through libtiff (directories, strips, tiles,
// codecs) and the reader around it.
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
    static qfuzz::ScratchFile file(".tif");
    qfuzz::runTiff(data, size, file.path());
    return 0;
}
