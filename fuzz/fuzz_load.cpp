// The command's path: a header-only load, then a full load and the gain
// estimate, each on a fresh record, of the input written to a file.
#include <memory>

#include "Tarvex.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Named like a mar300 packed file so that its detection is reachable too.
    static qfuzz::ScratchFile file(".pck");
    const char* path = file.write(data, size);
    try {
        auto header = std::make_unique<QX::Tarvex>();
        header->loadHeader(path);
    } catch (QX::TarvexException&) {
    }
    try {
        auto full = std::make_unique<QX::Tarvex>();
        full->load(path);
        full->gain();
    } catch (QX::TarvexException&) {
    }
    return 0;
}
