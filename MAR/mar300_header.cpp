/*
 * Reads and writes the mar300 image plate header. Getmar300Header copies the 124-byte record
 * straight into the struct. When the next 16 bytes contain "MAR", it rereads the numbers from the
 * text fields. When pixels_x falls outside 100 to 5000, the ints are reversed and the floats
 * reread from record bytes 40 to 99. It ends with the stream at the first pixel row.
 * Putmar300Header writes the record, 29 text fields and blank padding. kInts and kFloats fix the
 * field order that both directions share.
 */
#include "mar300_header.h"
#include "utils.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

// 10 ints and 15 floats of 4 bytes plus the 24-byte date make 124, so fread and writeAll can move
// the struct as one block.
static_assert(sizeof(MAR300_HEADER) == 124, "the mar300 record is stored as laid out");

namespace {

const int kRecordBytes = 124;
const int kFieldBytes = 16;
const int kIntFields = 10;
const int kFloatFields = 15;
const int kFloatOffset = 40;
// Reading skips field 0, the marker at byte 124, and starts at byte 140. Fields 1 to 3 (serial,
// "UNKNOWN", exptime_units) are not interpreted, fields 4 to 13 are ints and fields 14 to 28 are
// floats.
const int kTextFields = 28;           // read back: the writer's fields 1 to 28
// 124 + 29 × 16 = 588.
const int kFullHeader = 588;          // record and all text fields
const int kMinPixels = 100;
const int kMaxPixels = 5000;

// The numeric fields in record order.
int32_t MAR300_HEADER::* const kInts[] = {
    &MAR300_HEADER::pixels_x,     &MAR300_HEADER::pixels_y,    &MAR300_HEADER::lrecl,
    &MAR300_HEADER::max_rec,      &MAR300_HEADER::high_pixels, &MAR300_HEADER::high_records,
    &MAR300_HEADER::counts_start, &MAR300_HEADER::counts_end,  &MAR300_HEADER::exptime_sec,
    &MAR300_HEADER::exptime_units};
float MAR300_HEADER::* const kFloats[] = {
    &MAR300_HEADER::prog_time, &MAR300_HEADER::r_max,    &MAR300_HEADER::r_min,     &MAR300_HEADER::p_r,
    &MAR300_HEADER::p_l,       &MAR300_HEADER::p_x,      &MAR300_HEADER::p_y,       &MAR300_HEADER::centre_x,
    &MAR300_HEADER::centre_y,  &MAR300_HEADER::lambda,   &MAR300_HEADER::distance,  &MAR300_HEADER::phi_start,
    &MAR300_HEADER::phi_end,   &MAR300_HEADER::omega,    &MAR300_HEADER::multiplier};

bool plausibleWidth(int32_t x) { return x >= kMinPixels && x <= kMaxPixels; }

int32_t reversed(int32_t v)
{
    char* b = reinterpret_cast<char*>(&v);
    swaplong(b, 4);
    return v;
}

void stampNow(char* date)
{
    time_t now = time(nullptr);
    char text[32] = {0};
    // ctime_r writes 24 characters plus a newline and a zero; copying 24 keeps only the text,
    // which exactly fills the date field.
    ctime_r(&now, text);
    memcpy(date, text, 24);
}

// Integer text field: a number where "%d" would find one, clamped to 32 bits
// (the scanner itself gives no defined result for a longer number).
void scanInt(const char* text, int32_t& field)
{
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text)
        return;
    // strtol itself saturates at the range of long, so with a 64-bit long "99999999999" becomes
    // INT32_MAX here.
    field = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Decimal text field, as "%f" reads it; too large a number becomes infinite.
void scanFloat(const char* text, float& field)
{
    char* end = nullptr;
    const float v = strtof(text, &end);
    if (end != text)
        field = v;
}

}  // namespace

MAR300_HEADER Getmar300Header(FILE* fp)
{
    MAR300_HEADER h;
    memset(&h, 0, sizeof(h));
    if (!fp)
        return h;

    int count = 0;
    char marker[kFieldBytes + 1] = {0};
    if (fseek(fp, 0L, SEEK_SET) == 0) {
        if (fread(&h, 1, kRecordBytes, fp) == static_cast<size_t>(kRecordBytes))
            count = kRecordBytes;
        count += static_cast<int>(fread(marker, 1, kFieldBytes, fp));
    }

    // marker keeps a zero in its 17th byte, so strstr stops inside the field even when all 16
    // bytes were read.
    if (strstr(marker, "MAR")) {
        // Text variant: ten integers, then fifteen decimals, after three
        // fields that are not interpreted.
        for (int k = 0; k < kTextFields; ++k) {
            char field[kFieldBytes + 1] = {0};
            size_t got = 0;
            // Each field is sought by absolute offset, so a short read cannot shift later fields;
            // k = 3 reads bytes 188 to 203.
            if (fseek(fp, kRecordBytes + kFieldBytes + static_cast<long>(kFieldBytes) * k, SEEK_SET) == 0)
                got = fread(field, 1, kFieldBytes, fp);
            count += static_cast<int>(got);
            if (k >= 3 && k < 3 + kIntFields)
                scanInt(field, h.*kInts[k - 3]);
            else if (k >= 3 + kIntFields)
                scanFloat(field, h.*kFloats[k - 3 - kIntFields]);
        }
    } else {
        if (count < kRecordBytes + kFieldBytes)
            fprintf(stderr, "ERROR: only %d out of 140 bytes read from image header!!!\n", count);
        // The binary variant counts as complete once the 140-byte warning is given, so the
        // 588-byte warning below is not repeated.
        count = kFullHeader;
    }

    // An implausible width is taken to mean the other byte order; only if the reversed width also
    // fails is the header rejected.
    if (!plausibleWidth(h.pixels_x)) {
        for (int i = 0; i < kIntFields; ++i)
            h.*kInts[i] = reversed(h.*kInts[i]);
        if (!plausibleWidth(h.pixels_x)) {
            fprintf(stderr, "ERROR: something wrong with image header!!!\n");
            h.pixels_x = 0;
            h.pixels_y = 0;
            return h;
        }
        char words[kFloatFields * 4] = {0};
        // The floats always come from the record words here, replacing any values scanned from
        // text fields.
        if (fseek(fp, kFloatOffset, SEEK_SET) == 0 && fread(words, 1, sizeof(words), fp) > 0) {
            swaplong(words, static_cast<int>(sizeof(words)));
            for (int i = 0; i < kFloatFields; ++i)
                memcpy(&(h.*kFloats[i]), words + 4 * i, 4);
        }
    }

    if (count < kFullHeader)
        fprintf(stderr, "ERROR: only %d out of 588 bytes read from image header!!!\n", count);
    // The first pixel row starts after one row of 16-bit pixels, e.g. byte 2400 for 1200 pixels.
    fseek(fp, static_cast<long>(h.pixels_x) * 2, SEEK_SET);
    return h;
}

MAR300_HEADER Setmar300Header()
{
    MAR300_HEADER h;
    memset(&h, 0, sizeof(h));
    h.pixels_x = 1200;
    h.pixels_y = 1200;  // square plate scan
    h.lrecl = 1200;
    h.max_rec = 1200;
    h.r_max = 90.0f;
    h.centre_x = 90.0f;
    h.centre_y = 90.0f;
    h.p_r = 0.15f;
    h.p_l = 0.15f;
    h.p_x = 0.15f;
    h.p_y = 0.15f;
    h.lambda = 1.541789f;
    h.distance = 70.0f;
    h.multiplier = 4.0f;
    stampNow(h.date);
    return h;
}

int Putmar300Header(int fd, int serial, MAR300_HEADER h)
{
    if (fd < 0)
        return 0;
    if (lseek(fd, 0, SEEK_SET) != 0)
        return 0;
    // h is a copy, so stamping a date shorter than 5 characters leaves the caller's record
    // unchanged.
    if (strnlen(h.date, sizeof(h.date)) < 5)
        stampNow(h.date);

    const int kFields = 29;
    char fields[kFields][kFieldBytes];
    memset(fields, 0, sizeof(fields));
    // Each field is the first 16 bytes of its text.
    auto put = [&](int k, const char* text) { memcpy(fields[k], text, strnlen(text, kFieldBytes)); };
    char text[64];  // wide enough for any float with three decimals
    // "MARCONTROL" supplies the "MAR" that Getmar300Header looks for; the 16th byte stays zero.
    memcpy(fields[0], "MARCONTROL 1.0 ", 15);
    snprintf(text, sizeof(text), "%16d", serial);
    put(1, text);
    memcpy(fields[2], "UNKNOWN        ", 15);
    snprintf(text, sizeof(text), "%16.3f", static_cast<double>(static_cast<float>(h.exptime_units)));
    put(3, text);
    for (int i = 0; i < kIntFields; ++i) {
        snprintf(text, sizeof(text), "%16d", h.*kInts[i]);
        put(4 + i, text);
    }
    for (int i = 0; i < kFloatFields; ++i) {
        snprintf(text, sizeof(text), "%16.3f", static_cast<double>(h.*kFloats[i]));
        put(4 + kIntFields + i, text);
    }

    long total = writeAll(fd, &h, kRecordBytes);
    if (total == kRecordBytes)
        total += writeAll(fd, fields, sizeof(fields));

    // Blanks up to the end of the first pixel row.
    const long target = 2L * h.pixels_x;
    // Padding follows only a complete 588-byte write. For 1200 pixels it adds 1812 blanks; a width
    // under 294 needs none and still returns 1.
    if (total == kFullHeader) {
        char blanks[4096];
        memset(blanks, ' ', sizeof(blanks));
        while (total < target) {
            const long chunk = target - total < static_cast<long>(sizeof(blanks)) ? target - total
                                                                                 : static_cast<long>(sizeof(blanks));
            const long n = writeAll(fd, blanks, static_cast<size_t>(chunk));
            total += n;
            if (n < chunk)
                break;
        }
    }
    return total >= target ? 1 : 0;
}
