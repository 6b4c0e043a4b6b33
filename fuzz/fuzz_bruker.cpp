// Bruker frame reader: header, pixel data and overflow tables in one call.
#include <memory>

#include "FRM_LIB.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qfuzz::ScratchFile file(".sfrm");
    auto frm = std::make_unique<FRM_HEADER>();
    std::unique_ptr<uint32_t[]> pixels(ReadFrameFile(file.write(data, size), frm.get()));
    return 0;
}
