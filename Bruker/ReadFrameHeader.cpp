// Bruker frame module: reading a frame header whatever the order of its
// lines. Every reader of the module works on lines by index; frames written
// by other tools keep the "KEY    :value" lines but in their own order and
// with fewer header blocks, so their lines are put back on the index each key
// has in the usual layout before anything reads them.
#include "FRM_LIB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const int kKeyLength = 7;

// The key of every line of the usual layout, by index; a key that takes
// several lines (TITLE, CELL, ...) is repeated. The last line carries no key.
const char* const kCanonicalKeys[FRM_NLINES] = {
    "FORMAT",  "VERSION", "HDRBLKS", "TYPE",    "SITE",    "MODEL",   "USER",    "SAMPLE",  // 0-7
    "SETNAME", "RUN",     "SAMPNUM", "TITLE",   "TITLE",   "TITLE",   "TITLE",   "TITLE",   // 8-15
    "TITLE",   "TITLE",   "TITLE",   "NCOUNTS", "NOVERFL", "MINIMUM", "MAXIMUM", "NONTIME", // 16-23
    "NLATE",   "FILENAM", "CREATED", "CUMULAT", "ELAPSDR", "ELAPSDA", "OSCILLA", "NSTEPS",  // 24-31
    "RANGE",   "START",   "INCREME", "NUMBER",  "NFRAMES", "ANGLES",  "NOVER64", "NPIXELB", // 32-39
    "NROWS",   "NCOLS",   "WORDORD", "LONGORD", "TARGET",  "SOURCEK", "SOURCEM", "FILTER",  // 40-47
    "CELL",    "CELL",    "MATRIX",  "MATRIX",  "LOWTEMP", "ZOOM",    "CENTER",  "DISTANC", // 48-55
    "TRAILER", "COMPRES", "LINEAR",  "PHD",     "PREAMP",  "CORRECT", "WARPFIL", "WAVELEN", // 56-63
    "MAXXY",   "AXIS",    "ENDING",  "DETPAR",  "DETPAR",  "LUT",     "DISPLIM", "PROGRAM", // 64-71
    "ROTATE",  "BITMASK", "OCTMASK", "OCTMASK", "ESDCELL", "ESDCELL", "DETTYPE", "NEXP",    // 72-79
    "CCDPARM", "CHEM",    "MORPH",   "CCOLOR",  "CSIZE",   "DNSMET",  "DARK",    "AUTORNG", // 80-87
    "ZEROADJ", "XTRANS",  "HKL&XY",  "AXES2",   "ENDING2", "FILTER2", "LEPTOS",  nullptr,   // 88-95
};

// The 8 characters "KEY    :" a line with this key starts with.
std::string keyField(const char* key)
{
    std::string field(key);
    field.resize(kKeyLength, ' ');
    return field + ':';
}

// Index of the occurrence-th line (from 0) starting with field among the
// whole 80-character lines of the header bytes, or -1.
long long findLine(const char* header, long long nbytes, const std::string& field, int occurrence)
{
    for (long long line = 0; (line + 1) * FRM_LINELEN <= nbytes; ++line)
        if (memcmp(header + line * FRM_LINELEN, field.data(), field.size()) == 0 && occurrence-- == 0)
            return line;
    return -1;
}

// A line holds a key when its 8th character is the colon.
bool hasKey(const char* line)
{
    return line[kKeyLength] == ':';
}

// Header blocks announced by the HDRBLKS line, or 0 when it gives no usable
// number.
long long announcedBlocks(const char* header, long long nbytes)
{
    const std::string field = keyField("HDRBLKS");
    long long line = 2;
    if ((line + 1) * FRM_LINELEN > nbytes || memcmp(header + line * FRM_LINELEN, field.data(), field.size()) != 0)
        line = findLine(header, nbytes, field, 0);
    if (line < 0)
        return 0;
    std::string value(header + line * FRM_LINELEN + field.size(), FRM_LINELEN - field.size());
    long blocks = 0;
    if (sscanf(value.c_str(), "%ld", &blocks) != 1 || blocks <= 0 || blocks > INT_MAX / 512)
        return 0;
    return blocks;
}

}  // namespace

int frm_arrange_header(FRM_HEADER* frm, const char* header, long long nbytes)
{
    int changed = 0;
    for (int index = 0; index < FRM_NLINES; ++index) {
        const bool inHeader = (index + 1LL) * FRM_LINELEN <= nbytes;
        const char* own = inHeader ? header + index * FRM_LINELEN : nullptr;
        long long found = -1;
        if (const char* key = kCanonicalKeys[index]) {
            const std::string field = keyField(key);
            if (inHeader && memcmp(own, field.data(), field.size()) == 0) {
                memcpy(frm->line[index], own, FRM_LINELEN);
                continue;
            }
            // Which line of a repeated key this index stands for.
            int occurrence = 0;
            for (int before = index - 1; before >= 0 && kCanonicalKeys[before] &&
                                         strcmp(kCanonicalKeys[before], key) == 0;
                 --before)
                ++occurrence;
            found = findLine(header, nbytes, field, occurrence);
        }
        if (found >= 0) {
            memcpy(frm->line[index], header + found * FRM_LINELEN, FRM_LINELEN);
            ++changed;
        } else if (inHeader && !hasKey(own)) {
            // Filler of the usual layout (a line of dots, say) stays as it is.
            memcpy(frm->line[index], own, FRM_LINELEN);
        } else {
            // Another key's line, or bytes beyond the header: the key is absent.
            memset(frm->line[index], ' ', FRM_LINELEN);
            ++changed;
        }
    }
    return changed;
}

int frm_read_header_arranged(int fhFRM, FRM_HEADER* frm, int* nbytes, int* hdrbytes)
{
    *nbytes = 0;
    *hdrbytes = FRM_HEADERBYTES;
    std::vector<char> header(FRM_HEADERBYTES, ' ');
    FRM_HEADER* first = reinterpret_cast<FRM_HEADER*>(header.data());
    int got = 0;
    int err = frm_read_header(fhFRM, first, &got);
    if (err != 0)
        return err;
    // Without a usable block count the header has the usual 15 blocks.
    long long blocks = announcedBlocks(header.data(), got);
    const long long headerBytes = blocks > 0 ? blocks * 512 : static_cast<long long>(FRM_HEADERBYTES);
    *hdrbytes = static_cast<int>(headerBytes);
    *nbytes = got;
    if (headerBytes > got) {
        if (got < FRM_HEADERBYTES)
            return 0;  // the file ends inside its header: a short count
        // A longer header: read the rest, but never more than the file holds.
        struct stat st;
        if (fstat(fhFRM, &st) != 0)
            return errno;
        if (st.st_size < headerBytes) {
            *nbytes = static_cast<int>(st.st_size);
            return 0;
        }
        try {
            header.resize(static_cast<size_t>(headerBytes));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        int more = 0;
        err = frm_read_overflow(fhFRM, static_cast<int>(headerBytes - got), header.data() + got, &more);
        if (err != 0)
            return err;
        *nbytes = got + more;
        if (*nbytes < headerBytes)
            return 0;
    } else if (lseek(fhFRM, headerBytes, SEEK_SET) != headerBytes) {
        return errno;
    }
    *nbytes = static_cast<int>(headerBytes);
    frm_arrange_header(frm, header.data(), headerBytes);
    return 0;
}
