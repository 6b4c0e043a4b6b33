// mar345 header parser and the 32-bit packed pixel decoder.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "mar345_header.h"
#include "pck.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Enough cells for the decoder's bounds to matter, small enough to be quick.
const long kMaxCells = 1L << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qfuzz::ScratchFile file(".mar2300");
    std::unique_ptr<FILE, FileCloser> f(fopen(file.write(data, size), "rb"));
    if (!f)
        return 0;
    const MAR345_HEADER h = Getmar345Header(f.get());
    long cells = 1;
    if (h.size > 0 && h.pixels > 0)
        cells = std::min<long>(static_cast<long>(h.pixels), kMaxCells);
    std::vector<int32_t> pixels(static_cast<size_t>(cells));
    get_pck32(f.get(), pixels.data(), cells);
    return 0;
}
