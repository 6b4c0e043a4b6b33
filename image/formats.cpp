// The rows of the table of formats, and detection over them.
#include "formats.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "FileIO.h"
#include "Completeness.h"
#include "Tarvex.h"
#include "compressed.h"
#include "edf.h"
#include "mar.h"
#include "mrc.h"
#include "ser.h"
#include "tiff.h"

namespace QX {

// Compares the first strlen(text) bytes, so a probe shorter than the text never matches.
bool Probe::startsWith(const char* text) const { return has(0, text, strlen(text)); }

bool Probe::has(size_t offset, const void* text, size_t count) const
{
    // Testing offset against the size first keeps bytes.size() - offset from wrapping; a range
    // running past the bytes read is false rather than an out-of-bounds compare.
    return offset <= bytes.size() && bytes.size() - offset >= count &&
           memcmp(bytes.data() + offset, text, count) == 0;
}

// Fails only when open or fstat fails; a file shorter than kBytes, even an empty one, still gives
// true with fewer bytes.
bool readProbe(const std::string& path, Probe& probe)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return false;
    probe.path = path;
    probe.fileSize = st.st_size;
    probe.bytes.resize(Probe::kBytes);
    // Sized to kBytes for the read, then shrunk to the count preadFully reports, so every later
    // has() sees only bytes that were really read.
    probe.bytes.resize(preadFully(fd.get(), probe.bytes.data(), Probe::kBytes, 0));
    return true;
}

namespace {

// HDF5 files start with this signature, at 0 or after a user block of 512,
// 1024 or 2048 bytes.
const unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};

// Each signature is a short prefix that other files may share, which is why some rows add an
// identify test to confirm it.
bool adscSignature(const Probe& p) { return p.startsWith("\n{") || p.startsWith("{\n"); }
bool raxisSignature(const Probe& p) { return p.startsWith("RAXI") || p.startsWith("R-AX"); }
bool cbfSignature(const Probe& p) { return p.startsWith("###"); }
bool brukerSignature(const Probe& p) { return p.startsWith("FORM"); }
bool oxfordSignature(const Probe& p) { return p.startsWith("OD "); }
bool marSignature(const Probe& p) { return p.startsWith("II"); }

// At byte 0 the signature wins over any other; after a user block it is
// looked for only in files no other signature claims, which the table's
// order gives (this row comes after every other signature).
bool hdf5Signature(const Probe& p)
{
    // The probe holds up to 4096 bytes, so an 8-byte signature after a 2048-byte user block still
    // lies inside it; a shorter file simply fails has() at that offset.
    for (size_t offset : {0, 512, 1024, 2048})
        if (p.has(offset, kHdf5Signature, sizeof(kHdf5Signature)))
            return true;
    return false;
}

// A brace followed by KEY=value; lines. Pretty-printed JSON and other text
// that merely starts with a brace is not an image header.
bool keywordHeaderFollows(const Probe& p)
{
    // Only the first 512 bytes are searched for the brace and the line after it.
    const std::string head(p.bytes.begin(), p.bytes.begin() + static_cast<long>(std::min<size_t>(p.bytes.size(), 512)));
    const size_t brace = head.find('{');
    // When there is no brace, find from npos also gives npos, so the single test below covers both
    // cases.
    const size_t start = head.find('\n', brace);
    if (brace == std::string::npos || start == std::string::npos)
        return false;
    const size_t end = head.find('\n', start + 1);
    const std::string line = head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    const size_t eq = line.find('=');
    // Example: "{\nHEADER_BYTES=512;\n" gives the line "HEADER_BYTES=512;", '=' at 12 and a ';'
    // after it, so true; pretty-printed JSON's "  \"a\": 1" has no '=' and is refused. eq > 0
    // refuses a line starting with '='.
    return eq != std::string::npos && eq > 0 && line.find(';', eq) != std::string::npos;
}

// The MAR reader's own test: a mar345 byte-order word, a mar300 packed file
// or a MAR CCD frame tag.
bool marIdentify(const Probe& p) { return is_mar(p.path) > 0; }

// Rows are pushed in detection order: signatureKeyword and chooseFormat both take the first row
// that matches, so moving a row changes which family claims a file.
std::vector<Format> builtInFormats()
{
    std::vector<Format> rows;
    {
        // Before the ADSC row: EDF headers also start with a brace.
        Format f;
        f.keyword = "edf";
        f.displayNames = {"EDF"};
        f.extensions = {".edf"};
        f.description = "EDF: brace-delimited keyword header blocks, 8/16/32-bit or whole-count float frames; several blocks a series";
        f.identify = identifyEdf;
        f.readHeader = readEdfHeader;
        f.readFull = readEdf;
        f.series = true;
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "adsc";
        f.displayNames = {"ADSC"};
        f.extensions = {".img"};
        f.description = "ADSC: keyword header, 16-bit pixels in either byte order";
        f.signature = adscSignature;
        // A file starting with a brace passes the ADSC signature but is kept only when a
        // KEY=value; line follows, so EDF and other brace text are not read as ADSC.
        f.identify = keywordHeaderFollows;
        f.readHeader = [](Tarvex& t) { t.loadADSCHeader(); };
        f.readFull = [](Tarvex& t) { t.loadADSC(); };
        f.expectedBytes = keywordHeaderFileBytes;
        f.beamYOrigin = BeamYOrigin::FarEdge;
        f.saturation = 65535;
        rows.push_back(f);
    }
    {
        // Keyword-header Rigaku images: the ADSC reader reads their header
        // and hands them over by their keyword.
        Format f;
        // With neither signature nor identify, chooseFormat skips this row and the next; they are
        // reached only when a reader leaves their keyword for dispatch to look up.
        f.keyword = "saturn";
        f.displayNames = {"RIGAKU SATURN"};
        f.extensions = {".img"};
        f.description = "Rigaku Saturn: ADSC-style keyword header naming the detector";
        f.readHeader = [](Tarvex& t) { t.loadSaturnHeader(); };
        f.readFull = [](Tarvex& t) { t.loadSaturn(); };
        f.expectedBytes = keywordHeaderFileBytes;
        f.saturation = 65535;
        rows.push_back(f);
        // f is reused, so the raxisd row keeps every field not reassigned here, among them the
        // saturation of 65535.
        f.keyword = "raxisd";
        f.displayNames = {"RIGAKU RAXIS"};
        f.extensions = {".img", ".osc"};
        f.description = "Rigaku R-AXIS with a keyword header";
        f.readHeader = [](Tarvex& t) { t.loadRAXISDtrekHeader(); };
        f.readFull = [](Tarvex& t) { t.loadRAXISDtrek(); };
        f.expectedBytes = keywordHeaderFileBytes;
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "raxis";
        f.displayNames = {"RIGAKU R-AXIS"};
        f.extensions = {".osc", ".img"};
        f.description = "Rigaku R-AXIS native: binary header, packed high values";
        f.signature = raxisSignature;
        f.readHeader = [](Tarvex& t) { t.loadRaxisHeader(); };
        f.readFull = [](Tarvex& t) { t.loadRaxis(); };
        f.expectedBytes = raxisFileBytes;
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "cbf";
        f.displayNames = {"MINI-CBF", "CBF"};
        f.extensions = {".cbf"};
        f.description = "CBF and mini-CBF: byte-offset frames by our own decoder, other CBF through the CIF/CBF library";
        f.signature = cbfSignature;
        f.readHeader = [](Tarvex& t) { t.loadCBFHeader(); };
        f.readFull = [](Tarvex& t) { t.loadCBF(); };
        f.expectedBytes = cbfFileBytes;
        f.runtimeLibrary = "libcbf.so.1";
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "bruker";
        f.displayNames = {"BRUKER"};
        f.extensions = {".sfrm", ".gfrm"};
        f.description = "Bruker frames, formats 86 and 100: overflow and underflow tables";
        f.signature = brukerSignature;
        f.readHeader = [](Tarvex& t) { t.loadBrukerHeader(); };
        f.readFull = [](Tarvex& t) { t.loadBruker(); };
        f.expectedBytes = brukerFileBytes;
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "oxford";
        f.displayNames = {"OXFORD-DIFFRACTION"};
        f.extensions = {".img"};
        f.description = "Oxford Diffraction Sapphire: compressed and uncompressed, stored dark-subtracted";
        f.signature = oxfordSignature;
        f.readHeader = [](Tarvex& t) { t.loadOxfordHeader(); };
        f.readFull = [](Tarvex& t) { t.loadOxford(); };
        f.expectedBytes = oxfordFileBytes;
        f.negativeCells = NegativeCells::Counts;
        rows.push_back(f);
    }
    {
        // Ahead of the MAR row: a SER file starts with the MAR CCD's "II",
        // and neither family has a signature the MAR reader would refuse.
        Format f;
        f.keyword = "mrc";
        f.displayNames = {"MRC"};
        f.extensions = {".mrc", ".mrcs"};
        f.description = "MRC stacks of electron cameras: modes int8, int16, uint16, float32 and float16 (whole counts); "
                        "FEI1/FEI2 extended header";
        f.identify = identifyMrc;
        f.readHeader = readMrcHeader;
        f.readFull = readMrc;
        f.series = true;
        f.negativeCells = NegativeCells::Counts;
        f.expectedBytes = mrcFileBytes;
        rows.push_back(f);
        // Reusing f gives the SER row the MRC row's series flag and NegativeCells::Counts.
        f.keyword = "ser";
        f.displayNames = {"SER"};
        f.extensions = {".ser"};
        f.description = "TIA SER series of 2-D elements, integer or float (whole counts); microscope values from the .emi";
        f.identify = identifySer;
        f.readHeader = readSerHeader;
        f.readFull = readSer;
        f.expectedBytes = serFileBytes;
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "mar";
        f.displayNames = {"mar"};
        f.extensions = {".mccd", ".mar3450", ".mar2300", ".pck"};
        f.description = "MAR CCD (TIFF signature) and mar345 / mar300 image plates (no signature): packed pixels";
        f.signature = marSignature;
        // A file starting with "II" that the MAR check refuses is not taken by this row, which
        // leaves it to the TIFF row further down.
        f.identify = marIdentify;
        f.readHeader = [](Tarvex& t) { t.loadMARHeader(); };
        f.readFull = [](Tarvex& t) { t.loadMAR(); };
        f.expectedBytes = marFileBytes;
        // Marks the row chooseFormat treats as eligible when no signature matched, and returns as
        // the last resort.
        f.fallback = true;
        rows.push_back(f);
    }
    {
        // After the MAR row: a TIFF the MAR CCD check accepts stays MAR CCD.
        Format f;
        f.keyword = "tiff";
        f.displayNames = {"TIFF"};
        f.extensions = {".tif", ".tiff"};
        f.description = "TIFF (Pilatus and plain grey detector TIFFs) through libtiff, opened on first use; multi-page files a series";
        f.identify = identifyTiff;
        f.readHeader = readTiffHeader;
        f.readFull = readTiff;
        f.series = true;
        f.runtimeLibrary = "libtiff.so.6";
        rows.push_back(f);
    }
    {
        Format f;
        f.keyword = "nexus";
        f.displayNames = {"NEXUS"};
        f.extensions = {".h5", ".nxs", ".hdf5"};
        f.description = "HDF5 / NeXus series: NXmx masters and data files, NXdata defaults, module and areaDetector files, any frame";
        f.signature = hdf5Signature;
        f.readHeader = [](Tarvex& t) { t.loadNexusHeader(); };
        f.readFull = [](Tarvex& t) { t.loadNexus(); };
        f.series = true;
        f.runtimeLibrary = "libhdf5_serial.so";
        rows.push_back(f);
    }
    {
        // The content is read by its own family's row, which names the record.
        Format f;
        f.keyword = "compressed";
        f.extensions = {".gz", ".bz2"};
        f.description = "Any of these formats compressed whole with gzip or bzip2, decompressed in memory";
        f.identify = identifyCompressed;
        f.readHeader = readCompressedHeader;
        f.readFull = readCompressed;
        f.series = true;
        f.runtimeLibrary = "libz.so.1, libbz2.so.1.0";
        rows.push_back(f);
    }
    return rows;
}

std::vector<Format>& table()
{
    // Built on the first call to any lookup; a function-local static's initialisation is
    // thread-safe in C++11, so concurrent first lookups build it once.
    static std::vector<Format> rows = builtInFormats();
    return rows;
}

}  // namespace

const std::vector<Format>& formats() { return table(); }

// Linear search in table order; registerFormat refuses taken keywords, so at most one row matches.
const Format* formatByKeyword(const std::string& keyword)
{
    for (const Format& f : table())
        if (f.keyword == keyword)
            return &f;
    return nullptr;
}

// A name listed by more than one row resolves to the first such row in table order.
const Format* formatByDisplayName(const std::string& name)
{
    for (const Format& f : table())
        for (const std::string& d : f.displayNames)
            if (d == name)
                return &f;
    return nullptr;
}

const Format* formatOfRecord(const Tarvex& record) { return formatByDisplayName(record.getFormat()); }

// The HDF5 row is last, so its search after a user block runs only when no earlier signature
// matched.
std::string signatureKeyword(const Probe& probe)
{
    for (const Format& f : table())
        if (f.signature && f.signature(probe))
            return f.keyword;
    return "unknown";
}

// Example: a SER file starts with "II", so the keyword is "mar"; EDF and MRC fail their identify
// tests, rows with other signatures are ineligible, and identifySer accepts, returning the SER row
// confirmed before the MAR row is reached.
const Format* chooseFormat(const Probe& probe, bool* confirmed)
{
    const std::string keyword = signatureKeyword(probe);
    const Format* fallback = nullptr;
    for (const Format& f : table()) {
        // The first fallback row is remembered whatever its eligibility, for the unconfirmed
        // return at the end.
        if (f.fallback && !fallback)
            fallback = &f;
        // A row is eligible when it has no signature, is the row of the matched signature, or is a
        // fallback row and nothing matched.
        const bool eligible = !f.signature || f.keyword == keyword || (keyword == "unknown" && f.fallback);
        // A row with neither test cannot recognise anything, so it is skipped.
        if (!eligible || (!f.signature && !f.identify))
            continue;
        // A row whose signature matched but that has no identify test is accepted on the signature
        // alone.
        if (!f.identify || f.identify(probe)) {
            if (confirmed)
                *confirmed = true;
            return &f;
        }
    }
    if (confirmed)
        *confirmed = false;
    // When a signature matched but its row's test refused, that row is still returned,
    // unconfirmed; "unknown" names no built-in row, so it falls to the fallback row, null when the
    // table has none.
    const Format* own = formatByKeyword(keyword);
    return own ? own : fallback;
}

bool registerFormat(const Format& row)
{
    if (formatByKeyword(row.keyword))
        return false;
    // Pointers handed out by the lookups point into this vector, and push_back may move its rows;
    // registering before any file is read keeps those pointers valid.
    table().push_back(row);
    return true;
}

}  // namespace QX
