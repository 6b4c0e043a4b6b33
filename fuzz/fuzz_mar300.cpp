// mar300 header parser and the 16-bit packed pixel decoder.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "mar300_header.h"
#include "pck.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

const long kMaxCells = 1L << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qfuzz::ScratchFile file(".pck");
    std::unique_ptr<FILE, FileCloser> f(fopen(file.write(data, size), "rb"));
    if (!f)
        return 0;
    const MAR300_HEADER h = Getmar300Header(f.get());
    long cells = 1;
    if (h.pixels_x > 0 && h.pixels_y > 0)
        cells = std::min<long>(static_cast<long>(h.pixels_x) * h.pixels_y, kMaxCells);
    std::vector<int16_t> pixels(static_cast<size_t>(cells));
    get_pck(f.get(), pixels.data(), cells);
    return 0;
}
