// Keyword-header tokeniser and the ADSC header reader (which also hands
// Saturn and d*TREK-style headers on).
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
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Splits at the first '='; with none, eq is npos, so substr(0, npos) passes the whole input as
    // the key and no value is tidied.
    const size_t eq = bytes.find('=');
    QX::tidyKey(bytes.substr(0, eq));
    if (eq != std::string::npos)
        QX::tidyValue(bytes.substr(eq + 1));

    // Created once per process and rewritten with each input, since the header reader takes a file
    // name.
    static qfuzz::ScratchFile file(".img");
    QX::Tarvex record;
    record.setFilename(file.write(data, size));
    record.setFormat("adsc");
    // Only the library's own exception is caught; anything else escapes and is reported as a
    // failure.
    try {
        record.loadADSCHeader();
        record.newHeaderSize();
    } catch (QX::TarvexException&) {
    }
    return 0;
}
