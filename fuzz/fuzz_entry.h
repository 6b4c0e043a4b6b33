// What each fuzz target does with one input, shared with the regression test
// that replays the inputs the fuzzers once failed on. Every function takes the
// input both as bytes and as a file holding those bytes; none may crash, leak
// or throw anything but the library's own exception (which it catches).
#ifndef QUORBIN_FUZZ_ENTRY_H
#define QUORBIN_FUZZ_ENTRY_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FRM_LIB.h"
#include "FileIO.h"
#include "Mivo.h"
#include "RigakuHeader.h"
#include "Tarvex.h"
#include "binary_section.h"
#include "mar300_header.h"
#include "mar345_header.h"
#include "mrc.h"
#include "pck.h"
#include "ser.h"
#include "formats.h"

namespace qfuzz {

using File = QX::StdioFile;

// A reader must check a size from the header against the file before it
// allocates for it. One allocation larger than the biggest frame the input
// could hold (a packed stream holds up to 171 pixels a byte, 4 bytes each in
// the frame) is taken as an unchecked size.
const size_t kAllocationFloor = size_t(64) << 20;
const size_t kAllocationPerInputByte = 1024;
inline size_t allocationLimitFor(size_t inputBytes)
{
    return std::max(kAllocationFloor, inputBytes * kAllocationPerInputByte);
}

// Decode buffers of the packed-pixel targets: enough cells for the decoder's
// bounds to matter, small enough to keep each run quick. Buffers are left
// uninitialised, as a caller's would be: the decoders must fill what they use.
const long kMaxPackedCells = 1L << 20;

// The command's path: a header-only load, then a full load and the gain
// estimate, each on a fresh record.
inline void runLoad(const char* path)
{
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
}

// A full load on a fresh record, without the analysis that follows it.
inline void runFullLoad(const char* path)
{
    try {
        auto full = std::make_unique<QX::Tarvex>();
        full->load(path);
    } catch (QX::TarvexException&) {
    }
}

// mar345 header parser, the 32-bit packed pixel decoder, and the reader's
// full load (overflow records, then the decoder straight into the frame).
inline void runMar345(const char* path)
{
    File f(fopen(path, "rb"));
    if (!f)
        return;
    const MAR345_HEADER h = Getmar345Header(f.get());
    long cells = 1;
    if (h.size > 0 && h.pixels > 0)
        cells = std::min<long>(static_cast<long>(h.pixels), kMaxPackedCells);
    std::unique_ptr<int32_t[]> pixels(new int32_t[static_cast<size_t>(cells)]);
    get_pck32(f.get(), pixels.get(), cells);
    f.reset();
    runFullLoad(path);
}

// mar300 header parser and the 16-bit packed pixel decoder, into 16-bit cells
// and into frame cells.
inline void runMar300(const char* path)
{
    File f(fopen(path, "rb"));
    if (!f)
        return;
    const MAR300_HEADER h = Getmar300Header(f.get());
    long cells = 1;
    if (h.pixels_x > 0 && h.pixels_y > 0)
        cells = std::min<long>(static_cast<long>(h.pixels_x) * h.pixels_y, kMaxPackedCells);
    std::unique_ptr<int16_t[]> pixels(new int16_t[static_cast<size_t>(cells)]);
    get_pck(f.get(), pixels.get(), cells);
    std::unique_ptr<uint32_t[]> frame(new uint32_t[static_cast<size_t>(cells)]);
    get_pck_frame(f.get(), 0, 1, frame.get(), cells);
}

// Bruker frame reader: header, pixel data and overflow tables in one call.
inline void runBruker(const char* path)
{
    auto frm = std::make_unique<FRM_HEADER>();
    std::unique_ptr<uint32_t[]> pixels(ReadFrameFile(path, frm.get()));
}

// Oxford Diffraction module: header records, then the pixel data (plain or
// TY1-compressed) into a buffer sized the way the image reader sizes it.
inline void runOxford(const char* path)
{
    iformats_header_tag header;
    auto image = std::make_unique<image_tag>();
    if (ireadimageheadermivo(path, &header, image.get()) != 1)
        return;
    mivoinfo_fromimage_tag info;
    iimagetomivoinfomivo(image.get(), &info);
    if (!icheckimagedatamivo(path, &header, image.get()))
        return;
    std::unique_ptr<int32_t[]> pixels(new int32_t[static_cast<size_t>(ipixelcountmivo(image.get()))]);
    image->plpixel = pixels.get();
    ireadimage(path, &header, image.get());
}

// R-AXIS header block and pixel records, read from a stream.
inline void runRaxis(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    RigakuHeader h;
    if (!ReadHeader(in, h))
        return;
    OutputHeaderInfo(h);
    // A buffer as large as the records claim, up to twice the input: the
    // reader must refuse what does not fit rather than write past it.
    const long long claimed = static_cast<long long>(h.recordLength) * h.lineCount / 2;
    const size_t words = static_cast<size_t>(std::clamp<long long>(claimed, 0, 2LL * static_cast<long long>(size) + 16));
    std::vector<unsigned short> buffer(words);
    in.clear();
    in.seekg(0);
    if (ReadImageBuffer(in, buffer.data(), buffer.size()) && !buffer.empty()) {
        OutputSamplePixelValues(h, buffer.data(), buffer.size());
        UnPackPixelValue(h, buffer.front());
        UnPackPixelValue(h, buffer.back());
    }
}

// Keyword-header tokeniser, then the ADSC header reader (which also hands
// Saturn and d*TREK-style headers on) on the same bytes.
inline void runAdsc(const uint8_t* data, size_t size, const char* path)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t eq = bytes.find('=');
    QX::tidyKey(bytes.substr(0, eq));
    if (eq != std::string::npos)
        QX::tidyValue(bytes.substr(eq + 1));

    QX::Tarvex record;
    record.setFilename(path);
    record.setFormat("adsc");
    try {
        record.loadADSCHeader();
        record.newHeaderSize();
    } catch (QX::TarvexException&) {
    }
}

// Mini-CBF header scan. Inputs whose first line does not name the detector
// would go to the CIF/CBF library instead; the command target covers those.
inline void runMiniCbf(const uint8_t* data, size_t size, const char* path)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* newline = static_cast<const char*>(memchr(text, '\n', size));
    // The reader looks at the first 255 characters of the first line.
    const size_t firstLength = std::min<size_t>(newline ? static_cast<size_t>(newline - text) : size, 255);
    if (std::string(text, firstLength).find("PILATUS") == std::string::npos)
        return;

    QX::Tarvex record;
    record.setFilename(path);
    record.setFormat("cbf");
    try {
        record.loadCBFHeader();
    } catch (QX::TarvexException&) {
    }
}

// CBF binary sections: the layout scan of the whole input, the MIME header
// parser at the input's first line, and the byte-offset decoder on the
// section it describes (or on the raw input), into a buffer of exactly the
// element count.
inline void runCbfSection(const uint8_t* data, size_t size)
{
    cbf_layout layout;
    bsec_scan_layout(data, size, &layout);

    binary_section section;
    const uint8_t* stream = data;
    size_t streamBytes = size;
    size_t cells = size;
    if (bsec_parse_header(data, size, 0, &section) == BSEC_OK) {
        stream = data + section.data;
        streamBytes = static_cast<size_t>(section.size);
        cells = section.elements > 0 ? static_cast<size_t>(section.elements) : 1;
    }
    cells = std::min<size_t>(std::max<size_t>(cells, 1), static_cast<size_t>(kMaxPackedCells));
    std::unique_ptr<uint32_t[]> pixels(new uint32_t[cells]);
    size_t used = 0;
    bsec_decode_byte_offset(stream, streamBytes, pixels.get(), cells, &used);
    if (used > streamBytes)
        abort();
}

// A reader of the table called straight, as the load driver would once the
// row is chosen: the header and the pixels of the first frames (a frame
// picks an offset from the header) on fresh records, and the row's identify
// test on the probe.
inline void runRowReader(const char* path, bool (*identify)(const QX::Probe&), void (*readHeader)(QX::Tarvex&),
                         void (*readFull)(QX::Tarvex&))
{
    QX::Probe probe;
    if (QX::readProbe(path, probe))
        identify(probe);
    for (int frame : {0, 1}) {
        for (auto read : {readHeader, readFull}) {
            auto record = std::make_unique<QX::Tarvex>();
            record->setFilename(path);
            record->setFrameIndex(frame);
            try {
                read(*record);
            } catch (QX::TarvexException&) {
            }
        }
    }
}

// MRC header, FEI extended header and every sample mode.
inline void runMrc(const char* path) { runRowReader(path, QX::identifyMrc, QX::readMrcHeader, QX::readMrc); }

// SER header, offset table and elements, and the .emi parser on the same
// bytes (the scratch file has no .emi beside it).
inline void runSer(const uint8_t* data, size_t size, const char* path)
{
    QX::EmiValues emi;
    QX::parseEmi(std::string(reinterpret_cast<const char*>(data), size), emi);
    runRowReader(path, QX::identifySer, QX::readSerHeader, QX::readSer);
}

}  // namespace qfuzz

#endif
