/*
 * Reads and writes the 4096-byte mar345 header. readHeader takes the first 16 of 32 binary int32
 * words from byte 0, scaling angles and distance by 1000 and wavelength by 1000000. It then reads
 * 64-byte text records from byte 192 until "END OF HEADER" or a failed read. splitRecord breaks
 * each record into a keyword and words, and applyRecord overwrites the matching fields, so text
 * values win over binary ones. Putmar345Header fills the binary words, formats each text record
 * into a 64-byte slot, and writes words, text and blank padding in that order.
 */
#include "mar345_header.h"
#include "utils.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The binary part is 32 int32 words (128 bytes); the reader uses the first 16 and the writer
// leaves words 16 to 31 zero.
const int kWords = 32;
// Record slot size: the reader seeks to each 64-byte boundary, the writer fills each slot to 63
// characters plus a newline, and it also bounds a key or value word.
const int kRecordBytes = 64;
const int kFirstRecord = 192;  // the record at byte 128 only names the maker
// splitRecord drops words past the 20th of a record.
const int kMaxValues = 20;
// Total header length; the writer pads with blanks up to it.
const int kHeaderBytes = 4096;

// Copies at most max characters and zero-fills the rest of the field.
void copyField(char* field, size_t fieldSize, const char* text, size_t max)
{
    // Callers pass max one below fieldSize (15 for program, 7 for version), so the result always
    // keeps a terminating zero.
    memset(field, 0, fieldSize);
    size_t n = strlen(text);
    if (n > max)
        n = max;
    memcpy(field, text, n);
}

void appendField(char* field, size_t fieldSize, const char* text)
{
    // strnlen stops at fieldSize - 1 and strncat adds at most the remaining room plus a zero.
    // Words are joined with no separator, so "CU" then "KA" gives "CUKA".
    const size_t used = strnlen(field, fieldSize - 1);
    strncat(field + used, text, fieldSize - 1 - used);
}

float toFloat(const char* word)
{
    // NaN fails v == v and becomes 0; values beyond the float range are clamped so the conversion
    // below stays defined. Text with no number gives 0.
    const double v = strtod(word, nullptr);
    if (!(v == v))
        return 0.0f;
    if (v > FLT_MAX)
        return FLT_MAX;
    if (v < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(v);
}

int32_t toInt(const char* word)
{
    // strtol saturates at the long range; this clamps again to 32 bits, so "3000000000" gives
    // INT32_MAX where long is 64 bits.
    const long v = strtol(word, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The parsed words of one text record.
struct Record {
    // Keyword in upper case, zero-terminated within 64 bytes.
    char key[kRecordBytes];
    char values[kMaxValues][kRecordBytes];
    // Number of filled entries of values, 0 to kMaxValues.
    int count;
    const char* rest;  // text after the keyword and its blanks, as read
    bool report;       // malformed values are reported on standard error
};

bool readDecimal(const Record& r, int i, float& field)
{
    // Decimals accept InputType codes 1 and 2, integers only 1. On rejection the field keeps its
    // earlier value and false is returned.
    char* word = const_cast<char*>(r.values[i]);
    const int type = InputType(word);
    if (type == 1 || type == 2) {
        field = toFloat(word);
        return true;
    }
    if (r.report)
        WrongType(2, r.key, word);
    return false;
}

bool readInteger(const Record& r, int i, int32_t& field)
{
    char* word = const_cast<char*>(r.values[i]);
    if (InputType(word) == 1) {
        field = toInt(word);
        return true;
    }
    if (r.report)
        WrongType(1, r.key, word);
    return false;
}

bool readShort(const Record& r, int i, int16_t& field)
{
    // The cast keeps the low 16 bits, so 70000 becomes 4464.
    int32_t v = field;
    if (!readInteger(r, i, v))
        return false;
    field = static_cast<int16_t>(v);
    return true;
}

// Index of the first tag contained in the word, or -1.
int findTag(const char* word, const char* const* tags, int ntags)
{
    // Substring match in tag order, so "STA" matches "START" and "NME" matches "NMEAS".
    for (int t = 0; t < ntags; ++t)
        if (strstr(word, tags[t]))
            return t;
    return -1;
}

// Walks the values looking for tags; the word after a tag is handed to apply.
// Words that are no tag go to other (when given).
template <typename Apply, typename Other>
void scanTags(const Record& r, const char* const* tags, int ntags, Apply apply, Other other)
{
    // A tag consumes the word after it, which is never tested as a tag. For "START 0.000 END
    // 1.000" apply(0, 1) runs, i moves to 2, then apply(1, 3).
    for (int i = 0; i < r.count; ++i) {
        const int t = findTag(r.values[i], tags, ntags);
        if (t < 0) {
            other(r.values[i]);
            continue;
        }
        // A tag as last word has no value; scanning stops there.
        if (i + 1 >= r.count)
            break;
        apply(t, i + 1);
        ++i;
    }
}

template <typename Apply>
void scanTags(const Record& r, const char* const* tags, int ntags, Apply apply)
{
    scanTags(r, tags, ntags, apply, [](const char*) {});
}

bool keyIs(const char* key, const char* prefix)
{
    // Prefix test, so "PROGRAM" and "PROGRESS" both match "PROG". The first matching branch of
    // applyRecord wins.
    return strncmp(key, prefix, strlen(prefix)) == 0;
}

// The rest of a record for DATE and REMARK, without the padding blanks.
void copyRest(char* field, size_t fieldSize, const char* rest, size_t max)
{
    // Only trailing blanks go; splitRecord has already cut the newline. With max equal to
    // fieldSize, as for DATE, a 24-character date leaves no terminator.
    size_t n = strlen(rest);
    while (n > 0 && rest[n - 1] == ' ')
        --n;
    if (n > max)
        n = max;
    memset(field, 0, fieldSize);
    memcpy(field, rest, n);
}

void applyRecord(MAR345_HEADER& h, Record& r, int& gapsFilled)
{
    const char* key = r.key;
    const int n = r.count;

    // PROG needs two words. The second word is skipped, so "mar345 Version 2.0" gives program
    // "mar345", version "2.0"; these words keep their case.
    if (keyIs(key, "PROG")) {
        if (n < 2)
            return;
        copyField(h.program, sizeof(h.program), r.values[0], 15);
        if (n > 2)
            copyField(h.version, sizeof(h.version), r.values[2], 7);
    } else if (keyIs(key, "OFFS")) {
        // The writer's "ROFF" and "TOFF" contain these tags. GAP writes only gap[1].
        static const char* const tags[] = {"ROF", "TOF", "GAP"};
        scanTags(r, tags, 3, [&](int t, int i) {
            if (t == 0) readDecimal(r, i, h.roff);
            else if (t == 1) readDecimal(r, i, h.toff);
            else readInteger(r, i, h.gap[1]);
        });
    } else if (keyIs(key, "GAPS")) {
        // gapsFilled lives across all GAPS records of one header, so a second record continues
        // where the first stopped and values past eight are dropped. A word that is no integer
        // fills no slot.
        for (int i = 0; i < n; ++i) {
            int32_t v;
            if (readInteger(r, i, v) && gapsFilled < 8)
                h.gap[gapsFilled++] = v;
        }
    } else if (keyIs(key, "ADC")) {
        for (int i = 0; i < n; ++i) {
            const char* w = r.values[i];
            int t = -1;
            // "A" and "B" must match whole words, tested before the substring tests, so "ADD_A" is
            // not taken for "A".
            if (strcmp(w, "A") == 0) t = 0;
            else if (strcmp(w, "B") == 0) t = 1;
            else if (strstr(w, "ADD_A")) t = 2;
            else if (strstr(w, "ADD_B")) t = 3;
            if (t < 0)
                continue;
            if (i + 1 >= n)
                break;
            ++i;
            int32_t* fields[] = {&h.adc_A, &h.adc_B, &h.add_A, &h.add_B};
            readInteger(r, i, *fields[t]);
        }
    } else if (keyIs(key, "MULT")) {
        if (n > 0) readDecimal(r, 0, h.multiplier);
    } else if (keyIs(key, "GAIN")) {
        if (n > 0) readDecimal(r, 0, h.gain);
    } else if (keyIs(key, "COUN")) {
        static const char* const tags[] = {"STA", "END", "MIN", "MAX", "AVE", "SIG", "NME"};
        // Six decimal fields for the first six tags; tag 6 (NME) goes to the integer dosen, so
        // fields is never indexed past 5.
        float* fields[] = {&h.dosebeg, &h.doseend, &h.dosemin, &h.dosemax, &h.doseavg, &h.dosesig};
        scanTags(r, tags, 7, [&](int t, int i) {
            if (t < 6) readDecimal(r, i, *fields[t]);
            else readInteger(r, i, h.dosen);
        });
    } else if (keyIs(key, "MODE")) {
        if (n < 1)
            return;
        // A first word holding neither name leaves mode unchanged and is reported with code 0.
        if (strstr(r.values[0], "TIME")) h.mode = 1;
        else if (strstr(r.values[0], "DOSE")) h.mode = 0;
        else if (r.report) WrongType(0, key, r.values[0]);
    } else if (keyIs(key, "DIST")) {
        if (n > 0) readDecimal(r, 0, h.dist);
    } else if (keyIs(key, "PIXE")) {
        static const char* const tags[] = {"LEN", "HEI"};
        scanTags(r, tags, 2, [&](int t, int i) { readDecimal(r, i, t == 0 ? h.pixel_length : h.pixel_height); });
    } else if (keyIs(key, "SCAN")) {
        if (n > 0) readShort(r, 0, h.scanner);
    } else if (keyIs(key, "HIGH")) {
        if (n > 0) readInteger(r, 0, h.high);
    } else if (keyIs(key, "DATE")) {
        // DATE and REMARK take the raw text after the keyword, so case and inner spacing survive;
        // remark keeps one byte for its zero.
        copyRest(h.date, sizeof(h.date), r.rest, sizeof(h.date));
    } else if (keyIs(key, "REMA")) {
        copyRest(h.remark, sizeof(h.remark), r.rest, sizeof(h.remark) - 1);
    } else if (keyIs(key, "FORM")) {
        if (n < 1)
            return;
        // FORMAT: the first word is the row size. Of the rest, format names match by substring and
        // any other word is tried as the pixel count, so "3450 PCK 11902500" gives size 3450,
        // format 1, pixels 11902500.
        readShort(r, 0, h.size);
        for (int i = 1; i < n; ++i) {
            const char* w = r.values[i];
            if (strstr(w, "PCK")) h.format = 1;
            else if (strstr(w, "IMA")) h.format = 0;
            else if (strstr(w, "SPI")) h.format = 2;
            else readInteger(r, i, h.pixels);
        }
    } else if (keyIs(key, "LAMB") || keyIs(key, "WAVE")) {
        if (n > 0) readDecimal(r, 0, h.wave);
    } else if (keyIs(key, "MONO")) {
        static const char* const tags[] = {"POLA"};
        // Untagged words are appended to filter; "POLAR" contains the tag.
        scanTags(r, tags, 1, [&](int, int i) { readDecimal(r, i, h.polar); },
                 [&](const char* w) { appendField(h.filter, sizeof(h.filter), w); });
    } else if (keyIs(key, "PHI")) {
        static const char* const tags[] = {"STA", "END", "OSC"};
        scanTags(r, tags, 3, [&](int t, int i) {
            if (t == 0) readDecimal(r, i, h.phibeg);
            else if (t == 1) readDecimal(r, i, h.phiend);
            else readInteger(r, i, h.phiosc);
        });
    } else if (keyIs(key, "OMEG")) {
        static const char* const tags[] = {"STA", "END", "OSC"};
        scanTags(r, tags, 3, [&](int t, int i) {
            if (t == 0) readDecimal(r, i, h.omebeg);
            else if (t == 1) readDecimal(r, i, h.omeend);
            else readInteger(r, i, h.omeosc);
        });
    } else if (keyIs(key, "TWOT")) {
        if (n > 0) readDecimal(r, 0, h.theta);
    } else if (keyIs(key, "CHI")) {
        if (n > 0) readDecimal(r, 0, h.chi);
    } else if (keyIs(key, "RESO")) {
        if (n > 0) readDecimal(r, 0, h.resol);
    } else if (keyIs(key, "TIME")) {
        if (n > 0) readDecimal(r, 0, h.time);
    } else if (keyIs(key, "CENT")) {
        static const char* const tags[] = {"X", "Y"};
        scanTags(r, tags, 2, [&](int t, int i) { readDecimal(r, i, t == 0 ? h.xcen : h.ycen); });
    } else if (keyIs(key, "COLL") || keyIs(key, "SLIT")) {
        static const char* const tags[] = {"WID", "HEI"};
        scanTags(r, tags, 2, [&](int t, int i) { readDecimal(r, i, t == 0 ? h.slitx : h.slity); });
    } else if (keyIs(key, "GENE")) {
        static const char* const tags[] = {"MA", "KV"};
        // "MA" is tested before "KV", and any source word containing either is read as a tag, its
        // next word as the value.
        scanTags(r, tags, 2, [&](int t, int i) { readDecimal(r, i, t == 0 ? h.mA : h.kV); },
                 [&](const char* w) { appendField(h.source, sizeof(h.source), w); });
    } else if (keyIs(key, "INTE")) {
        static const char* const tags[] = {"MIN", "MAX", "AVE", "SIG"};
        scanTags(r, tags, 4, [&](int t, int i) {
            if (t == 0) readInteger(r, i, h.valmin);
            else if (t == 1) readInteger(r, i, h.valmax);
            else readDecimal(r, i, t == 2 ? h.valavg : h.valsig);
        });
    } else if (keyIs(key, "HIST")) {
        static const char* const tags[] = {"STA", "END", "MAX"};
        int32_t* fields[] = {&h.histbeg, &h.histend, &h.histmax};
        scanTags(r, tags, 3, [&](int t, int i) { readInteger(r, i, *fields[t]); });
    }
}

// Splits one text record into keyword and values; false when it is to be skipped.
bool splitRecord(char* line, Record& r)
{
    // Records holding "SKIP" anywhere, shorter than two characters or starting with # or ! are
    // ignored.
    if (strstr(line, "SKIP") || strlen(line) < 2 || line[0] == '#' || line[0] == '!')
        return false;
    // Tabs and form feeds become blanks so they separate words; the first newline or carriage
    // return ends the record.
    for (int i = 0; i < kRecordBytes && line[i]; ++i) {
        if (line[i] == '\t' || line[i] == '\f')
            line[i] = ' ';
        if (line[i] == '\n' || line[i] == '\r') {
            line[i] = '\0';
            break;
        }
    }
    if (strlen(line) < 3)
        return false;

    const char* p = line;
    while (*p == ' ')
        ++p;
    // The key is the first run of non-blanks; fgets limits the line to 63 characters, so the copy
    // below always keeps a zero.
    const char* keyEnd = p;
    while (*keyEnd && *keyEnd != ' ')
        ++keyEnd;
    const char* rest = keyEnd;
    while (*rest == ' ')
        ++rest;
    r.rest = rest;

    memset(r.key, 0, sizeof(r.key));
    memcpy(r.key, p, static_cast<size_t>(keyEnd - p));
    for (char* k = r.key; *k; ++k)
        *k = static_cast<char>(toupper(static_cast<unsigned char>(*k)));
    // Only PROG keeps the case of its words; all other words are upper-cased so tag tests need one
    // spelling.
    const bool keepCase = strstr(r.key, "PROG") != nullptr;

    r.count = 0;
    const char* q = rest;
    while (*q && r.count < kMaxValues) {
        const char* end = q;
        while (*end && *end != ' ')
            ++end;
        char* word = r.values[r.count++];
        memset(word, 0, kRecordBytes);
        memcpy(word, q, static_cast<size_t>(end - q));
        if (!keepCase)
            for (char* k = word; *k; ++k)
                *k = static_cast<char>(toupper(static_cast<unsigned char>(*k)));
        RemoveBlanks(word);
        q = end;
        while (*q == ' ')
            ++q;
    }
    return true;
}

int32_t truncated(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

MAR345_HEADER Setmar345Header()
{
    MAR345_HEADER h;
    // Zeroing first leaves every string empty and every field not named below at zero.
    memset(&h, 0, sizeof(h));
    h.byteorder = 1234;
    h.scanner = 1;
    h.format = 1;
    h.mode = 1;
    h.adc_A = -1;
    h.adc_B = -1;
    h.pixel_length = 150.0f;
    h.pixel_height = 150.0f;
    h.multiplier = 1.0f;
    h.xcen = 600.0f;
    h.ycen = 600.0f;
    h.gain = 1.0f;
    h.wave = 1.541789f;
    h.dist = 70.0f;
    h.kV = 40.0f;
    h.mA = 50.0f;
    h.slitx = 0.3f;
    h.slity = 0.3f;
    return h;
}

namespace {

MAR345_HEADER readHeader(FILE* fp, bool report)
{
    // Starting from the defaults means any early return still yields a complete record.
    MAR345_HEADER h = Setmar345Header();
    if (!fp)
        return h;

    // The binary words are taken as read; the text records restate them.
    int32_t w[kWords];
    // Fewer than 32 words leaves the defaults untouched.
    if (fseek(fp, 0L, SEEK_SET) != 0 || fread(w, sizeof(int32_t), kWords, fp) < static_cast<size_t>(kWords))
        return h;
    h.byteorder = w[0];
    h.size = static_cast<int16_t>(w[1]);
    h.high = w[2];
    h.format = static_cast<char>(w[3]);
    h.mode = static_cast<char>(w[4]);
    h.pixels = w[5];
    h.pixel_length = static_cast<float>(w[6]);
    h.pixel_height = static_cast<float>(w[7]);
    // Stored in thousandths: a word of 70000 reads as 70.0.
    h.dist = static_cast<float>(w[8] / 1000.0);
    h.wave = static_cast<float>(w[9] / 1000000.0);
    h.phibeg = static_cast<float>(w[10] / 1000.0);
    h.phiend = static_cast<float>(w[11] / 1000.0);
    h.omebeg = static_cast<float>(w[12] / 1000.0);
    h.omeend = static_cast<float>(w[13] / 1000.0);
    h.chi = static_cast<float>(w[14] / 1000.0);
    h.theta = static_cast<float>(w[15] / 1000.0);

    int gapsFilled = 0;
    char line[kRecordBytes];
    Record r;
    r.report = report;
    // Each record is sought at its own 64-byte offset, so a short line never shifts the next one.
    for (long offset = kFirstRecord;; offset += kRecordBytes) {
        if (fseek(fp, offset, SEEK_SET) != 0 || !fgets(line, kRecordBytes, fp))
            break;
        if (strstr(line, "END OF HEADER"))
            break;
        if (splitRecord(line, r))
            applyRecord(h, r, gapsFilled);
    }
    return h;
}

}  // namespace

MAR345_HEADER Getmar345Header(FILE* fp)
{
    return readHeader(fp, true);
}

MAR345_HEADER Getmar345HeaderQuietly(FILE* fp)
{
    return readHeader(fp, false);
}

int Putmar345Header(int fd, MAR345_HEADER h)
{
    static const char* const formatNames[] = {"IMAGE", "PCK", "SPIRAL"};
    static const char* const modeNames[] = {"DOSE", "TIME"};
    if (fd < 0)
        return 0;
    // The header must start at byte 0; a failed seek writes nothing and returns 0.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return 0;

    // h is a copy, so forcing byteorder and the date leaves the caller's record as it was.
    h.byteorder = 1234;
    time_t now = time(nullptr);
    char stamp[32] = {0};
    // ctime_r writes 24 characters, a newline and a zero; stamp has room, and only the 24
    // characters are kept.
    ctime_r(&now, stamp);
    memcpy(h.date, stamp, sizeof(h.date));
    // Out-of-range codes would index past the name tables.
    if (h.mode > 1 || h.mode < 0)
        h.mode = 1;
    if (h.format > 2 || h.format < 0)
        h.format = 1;

    int32_t w[kWords] = {0};
    w[0] = h.byteorder;
    w[1] = h.size;
    w[2] = h.high;
    w[3] = h.format;
    w[4] = h.mode;
    w[5] = h.pixels;
    w[6] = truncated(h.pixel_length);
    w[7] = truncated(h.pixel_height);
    w[8] = truncated(h.wave * 1000000.0);
    w[9] = truncated(h.dist * 1000.0);
    w[10] = truncated(h.phibeg * 1000.0);
    w[11] = truncated(h.phiend * 1000.0);
    w[12] = truncated(h.omebeg * 1000.0);
    w[13] = truncated(h.omeend * 1000.0);
    w[14] = truncated(h.chi * 1000.0);
    w[15] = truncated(h.theta * 1000.0);

    char text[kHeaderBytes];
    size_t used = 0;
    // Each call fills one 64-byte slot with blanks, copies at most 63 formatted characters and
    // ends the slot with a newline. A newline inside the format ends the record earlier for fgets.
    // At most 32 records fit in the 4096-byte buffer.
    auto record = [&](const char* fmt, auto... args) {
        char line[512];
        snprintf(line, sizeof(line), fmt, args...);
        char* rec = text + used;
        memset(rec, ' ', kRecordBytes);
        size_t n = strlen(line);
        if (n > kRecordBytes - 1)
            n = kRecordBytes - 1;
        memcpy(rec, line, n);
        rec[kRecordBytes - 1] = '\n';
        used += kRecordBytes;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // This first record lands at byte 128, the one readHeader never reads.
    record("%s", "mar research");
    record("PROGRAM        %.16s Version %.8s", h.program, h.version);
    record("DATE           %.24s", h.date);
    record("SCANNER        %d\n", h.scanner);
    record("FORMAT         %d  %s %d\n", h.size, formatNames[static_cast<int>(h.format)], h.pixels);
    record("HIGH           %d\n", h.high);
    record("PIXEL          LENGTH %1.0f  HEIGHT %1.0f\n", h.pixel_length, h.pixel_height);
    record("OFFSET         ROFF %1.0f  TOFF %1.0f\n", h.roff, h.toff);
    record("GAPS           %d %d %d %d %d %d %d %d\n", h.gap[0], h.gap[1], h.gap[2], h.gap[3], h.gap[4],
           h.gap[5], h.gap[6], h.gap[7]);
    // ADC is written only for a non-negative adc_A; the default -1 leaves it out.
    if (h.adc_A >= 0)
        record("ADC            A %d  B %d  ADD_A %d  ADD_B %d\n", h.adc_A, h.adc_B, h.add_A, h.add_B);
    record("MULTIPLIER     %1.3f\n", h.multiplier);
    record("GAIN           %1.3f\n", h.gain);
    record("WAVELENGTH     %1.5f\n", h.wave);
    record("DISTANCE       %1.3f\n", h.dist);
    record("RESOLUTION     %1.3f\n", h.resol);
    record("PHI            START %1.3f  END %1.3f  OSC %d\n", h.phibeg, h.phiend, h.phiosc);
    record("OMEGA          START %1.3f  END %1.3f  OSC %d\n", h.omebeg, h.omeend, h.omeosc);
    record("CHI            %1.3f\n", h.chi);
    record("TWOTHETA       %1.3f\n", h.theta);
    record("CENTER         X %1.3f  Y %1.3f\n", h.xcen, h.ycen);
    record("MODE           %s\n", modeNames[static_cast<int>(h.mode)]);
    record("TIME           %1.2f\n", h.time);
    record("COUNTS         START %1.2f END %1.2f  NMEAS %d\n", h.dosebeg, h.doseend, h.dosen);
    record("COUNTS         MIN %1.2f  MAX %1.2f\n", h.dosemin, h.dosemax);
    record("COUNTS         AVE %1.2f  SIG %1.2f\n", h.doseavg, h.dosesig);
    record("INTENSITY      MIN %d  MAX %d  AVE %1.1f  SIG %1.2f\n", h.valmin, h.valmax, h.valavg, h.valsig);
    record("HISTOGRAM      START %d  END %d  MAX %d\n", h.histbeg, h.histend, h.histmax);
    record("GENERATOR      %.32s  kV %1.1f  mA %1.1f\n", h.source, h.kV, h.mA);
    record("MONOCHROMATOR  %.32s  POLAR %1.3f\n", h.filter, h.polar);
    record("COLLIMATOR     WIDTH %1.2f  HEIGHT %1.2f\n", h.slitx, h.slity);
    record("REMARK         %.56s\n", h.remark);
    record("%s", "END OF HEADER\n");
#pragma GCC diagnostic pop

    // Each stage runs only when the one before wrote in full; the padding is whatever remains up
    // to 4096 bytes.
    long total = writeAll(fd, w, sizeof(w));
    if (total == static_cast<long>(sizeof(w)))
        total += writeAll(fd, text, used);
    if (total == static_cast<long>(sizeof(w) + used)) {
        char blanks[kHeaderBytes];
        memset(blanks, ' ', sizeof(blanks));
        total += writeAll(fd, blanks, static_cast<size_t>(kHeaderBytes - total));
    }
    // 1 only when all 4096 bytes were written; otherwise the count is reported on standard error.
    if (total >= kHeaderBytes)
        return 1;
    fprintf(stderr, "ERROR: only %ld out of %d bytes written into image header!!!\n", total, kHeaderBytes);
    return 0;
}
