// The table of formats: one row per detector family, the one place that names
// a family and holds what is constant about it. Detection, the load driver,
// the walk of a dataset, the cell rules of previews and masking, the Python
// package's formats() and the README's format table all read these rows.
//
// Adding a family: write its reader file (a header reader and a full reader
// writing the record through RecordWriter, and an identify test on the first
// bytes) and add one row to the table in formats.cpp.
#ifndef QUORBIN_FORMATS_H
#define QUORBIN_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QX {

class Tarvex;

// What a cell holding a negative number (stored as a large unsigned value)
// means in a family.
enum class NegativeCells {
    NoData,  // markers for gaps, dead or masked pixels (-1, -2, ...)
    Counts   // real counts, e.g. after dark subtraction
};

// Where a family measures the beam centre's y from.
enum class BeamYOrigin {
    NearEdge,  // from the first row
    FarEdge    // from the last row (ADSC)
};

// The first bytes of a file, read once for every identify test.
struct Probe {
    static constexpr size_t kBytes = 4096;
    std::string path;
    std::vector<unsigned char> bytes;  // up to kBytes from the start
    long long fileSize = 0;

    bool startsWith(const char* text) const;
    // True when the bytes at offset equal the count bytes of text.
    bool has(size_t offset, const void* text, size_t count) const;
};

// Reads the probe of a file; false (and nothing thrown) when it cannot be
// opened.
bool readProbe(const std::string& path, Probe& probe);

using IdentifyFunction = bool (*)(const Probe& probe);
using ReadFunction = void (*)(Tarvex& record);
// Bytes a whole file of the family holds, from its header: the record read
// from it (header at least) and the open file; -1 when the header states no
// length. Reads with pread, throws nothing, prints nothing (Completeness.h).
using ExpectedBytesFunction = long long (*)(const Tarvex& record, int fd);

struct Format {
    std::string keyword;                    // format keyword: "adsc", "cbf", ...
    std::vector<std::string> displayNames;  // what a load leaves in getFormat()
    std::vector<std::string> extensions;    // usual ones; documentation and hints only
    std::string description;
    // The test of the first-bytes detection (guessFormat), tried in table
    // order; null for families recognised after it.
    IdentifyFunction signature = nullptr;
    // The family's own light check. With a signature it confirms a signature
    // that other files share; without one it is the family's whole
    // detection, tried by the load driver after guessFormat. It reads only
    // the probe (or the file itself, quietly) and throws nothing.
    IdentifyFunction identify = nullptr;
    ReadFunction readHeader = nullptr;
    ReadFunction readFull = nullptr;
    // Files that no row claims are handed to this row's reader.
    bool fallback = false;
    bool series = false;  // a file may hold several frames
    NegativeCells negativeCells = NegativeCells::NoData;
    BeamYOrigin beamYOrigin = BeamYOrigin::NearEdge;
    uint32_t saturation = 0;     // counter ceiling the family fixes; 0 when it fixes none
    std::string runtimeLibrary;  // library opened on first use; empty when none
    // The length a file's header announces, for telling a file cut inside
    // its pixels from a whole one; null when the family states none.
    ExpectedBytesFunction expectedBytes = nullptr;
};

// Every row, in the order detection tries them.
const std::vector<Format>& formats();

const Format* formatByKeyword(const std::string& keyword);
const Format* formatByDisplayName(const std::string& name);
// The row of a loaded record (by the display name its reader left); null
// before a load.
const Format* formatOfRecord(const Tarvex& record);

// The keyword of the first-bytes signature ("unknown" when none matches).
std::string signatureKeyword(const Probe& probe);

// The row whose reader reads the file: the first row in table order that
// identifies it among the row of its signature and the rows without one;
// else the row of its signature, unconfirmed; else the fallback row.
// confirmed tells whether a test accepted the file.
const Format* chooseFormat(const Probe& probe, bool* confirmed = nullptr);

// Adds a row after the built-in ones (families kept outside the library, and
// the tests). Call it before any file is read; false when the keyword is
// taken.
bool registerFormat(const Format& row);

}  // namespace QX

#endif
