// R-AXIS header block and pixel records, read from a stream.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "RigakuHeader.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    RigakuHeader h;
    if (!ReadHeader(in, h))
        return 0;
    // A buffer as large as the records claim, up to twice the input: the
    // reader must refuse what does not fit rather than write past it.
    const long long claimed = static_cast<long long>(h.recordLength) * h.lineCount / 2;
    const size_t words = static_cast<size_t>(std::clamp<long long>(claimed, 0, 2LL * static_cast<long long>(size) + 16));
    std::vector<unsigned short> buffer(words);
    in.clear();
    in.seekg(0);
    OutputHeaderInfo(h);
    if (ReadImageBuffer(in, buffer.data(), buffer.size()) && !buffer.empty()) {
        OutputSamplePixelValues(h, buffer.data(), buffer.size());
        UnPackPixelValue(h, buffer.front());
        UnPackPixelValue(h, buffer.back());
    }
    return 0;
}
