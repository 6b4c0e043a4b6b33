// Mini-CBF header scan. Inputs whose first line does not name the detector
// would go to the CIF/CBF library instead; the command target covers that.
#include <algorithm>
#include <cstring>
#include <string>

#include "Tarvex.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* newline = static_cast<const char*>(memchr(text, '\n', size));
    // The reader looks at the first 255 characters of the first line.
    const std::string firstLine(text, std::min<size_t>(newline ? static_cast<size_t>(newline - text) : size, 255));
    if (firstLine.find("PILATUS") == std::string::npos)
        return 0;

    static qfuzz::ScratchFile file(".cbf");
    QX::Tarvex record;
    record.setFilename(file.write(data, size));
    record.setFormat("cbf");
    try {
        record.loadCBFHeader();
    } catch (QX::TarvexException&) {
    }
    return 0;
}
