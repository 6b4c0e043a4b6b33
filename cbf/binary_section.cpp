/*
 * Finds the binary sections of a CIF/CBF file and decodes their byte-offset compressed data.
 * bsec_scan_layout walks the file line by line and tracks the ';'-delimited text fields. It
 * rejects stray markers, control bytes and boundary lines outside a text field, and hands each
 * boundary line to bsec_parse_header. That function reads the MIME-style header up to its blank
 * line and locates the data after the four-byte marker; the scan then resumes past the data. The
 * layout keeps the first section's description and a count of all sections.
 * bsec_decode_byte_offset turns a section's data into 32-bit cells as running sums of signed
 * steps, with SSE2 and eight-byte fast paths for runs of one-byte steps.
 */
#include "binary_section.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// These bytes must follow the blank line that ends a section header, and the binary data starts
// right after them. Anywhere in the text the layout scan reads, they make the file fail.
const unsigned char kMarker[4] = {0x0c, 0x1a, 0x04, 0xd5};
const char kBoundary[] = "--CIF-BINARY-FORMAT-SECTION--";
// Both lengths leave out the terminating NUL: 29 characters here and 31 for the closing line.
const size_t kBoundaryLength = sizeof(kBoundary) - 1;
const char kClosing[] = "--CIF-BINARY-FORMAT-SECTION----";
const size_t kClosingLength = sizeof(kClosing) - 1;
const char kArrayStructure[] = "_array_structure";

// One line: [begin, end) without its line end; next is the start of the
// following line (length at the end of the file).
struct line_span {
    size_t begin, end, next;
};

// Precondition: at <= length. For example, "ab\r\ncd" read at 0 gives begin 0, end 2, next 4. A
// last line with no newline ends at length with next equal to length, which stops the callers'
// loops.
line_span line_at(const unsigned char* file, size_t length, size_t at)
{
    line_span line{at, length, length};
    const void* newline = memchr(file + at, '\n', length - at);
    if (newline) {
        line.end = static_cast<size_t>(static_cast<const unsigned char*>(newline) - file);
        line.next = line.end + 1;
    }
    if (line.end > line.begin && file[line.end - 1] == '\r')
        --line.end;
    return line;
}

bool contains(const unsigned char* file, const line_span& line, const void* what, size_t size)
{
    // The length test comes first, so memmem is never given a needle longer than the line.
    return line.end - line.begin >= size && memmem(file + line.begin, line.end - line.begin, what, size) != nullptr;
}

bool equals(const unsigned char* file, const line_span& line, const char* text, size_t size)
{
    return line.end - line.begin == size && memcmp(file + line.begin, text, size) == 0;
}

bool starts_with(const unsigned char* file, const line_span& line, const char* text, size_t size)
{
    return line.end - line.begin >= size && memcmp(file + line.begin, text, size) == 0;
}

// CIF text holds no control bytes but tab and line ends; the start marker and
// anything the CIF/CBF library might take for one are made of them.
bool has_control_byte(const unsigned char* file, size_t begin, size_t end)
{
    for (size_t p = begin; p < end; ++p)
        if (file[p] < 0x20 && file[p] != '\t' && file[p] != '\n' && file[p] != '\r')
            return true;
    return false;
}

int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool same_text(const unsigned char* text, size_t size, const char* expected)
{
    const size_t n = strlen(expected);
    if (size != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(text[i]) != lower(static_cast<unsigned char>(expected[i])))
            return false;
    return true;
}

// A header line is "Key: value" (key of letters, digits and '-') or the
// continuation of the previous one (leading blank).
bool header_key(const unsigned char* file, const line_span& line, size_t* key_end)
{
    size_t p = line.begin;
    if (p < line.end && (file[p] == ' ' || file[p] == '\t')) {
        *key_end = p;
        return true;
    }
    // Letters are matched case-insensitively through lower. An empty key, a key that runs to the
    // line end, or any byte but ':' after the key means the line is not a header line.
    while (p < line.end && (file[p] == '-' || (file[p] >= '0' && file[p] <= '9') || (lower(file[p]) >= 'a' && lower(file[p]) <= 'z')))
        ++p;
    if (p == line.begin || p == line.end || file[p] != ':')
        return false;
    *key_end = p;
    return true;
}

bool key_is(const unsigned char* file, const line_span& line, size_t key_end, const char* key)
{
    return same_text(file + line.begin, key_end - line.begin, key);
}

// The value after "Key:" without surrounding blanks and quotes.
void value_of(const unsigned char* file, const line_span& line, size_t key_end, size_t* begin, size_t* end)
{
    // The value starts just after the colon. For example, `X-Binary-Size: "12";` yields the text
    // 12, because a trailing ';' is dropped as well.
    size_t b = key_end + 1, e = line.end;
    while (b < e && (file[b] == ' ' || file[b] == '\t' || file[b] == '"'))
        ++b;
    while (e > b && (file[e - 1] == ' ' || file[e - 1] == '\t' || file[e - 1] == '"' || file[e - 1] == ';'))
        --e;
    *begin = b;
    *end = e;
}

// A decimal count; -1 when the value is not one (or too large to matter).
int64_t count_of(const unsigned char* file, size_t begin, size_t end)
{
    if (begin == end)
        return -1;
    int64_t value = 0;
    for (size_t p = begin; p < end; ++p) {
        // Stopping once value passes 2^56 keeps value*10+9 well inside int64_t, so a long run of
        // digits cannot overflow.
        if (file[p] < '0' || file[p] > '9' || value > (INT64_C(1) << 56))
            return -1;
        value = value * 10 + (file[p] - '0');
    }
    return value;
}

// conversions="..." anywhere in a Content-Type line or its continuation.
void read_conversions(const unsigned char* file, const line_span& line, binary_section* s)
{
    static const char kKey[] = "conversions=";
    const size_t n = sizeof(kKey) - 1;
    // The key is searched case-insensitively and only its first occurrence on the line counts.
    // When the line has no key, byte_offset is left as it was, so a later continuation line can
    // still set it.
    for (size_t p = line.begin; p + n <= line.end; ++p) {
        if (!same_text(file + p, n, kKey))
            continue;
        size_t b = p + n, e = b;
        if (b < line.end && file[b] == '"')
            ++b;
        e = b;
        while (e < line.end && file[e] != '"' && file[e] != ';' && file[e] != ' ')
            ++e;
        // For example, conversions="x-CBF_BYTE_OFFSET" sets the flag to 1, and any other value
        // clears it to 0.
        s->byte_offset = same_text(file + b, e - b, "x-CBF_BYTE_OFFSET");
        return;
    }
}

}  // namespace

int bsec_parse_header(const unsigned char* file, size_t length, size_t at, binary_section* s)
{
    memset(s, 0, sizeof(*s));
    s->boundary = at;
    // -1 marks a count that the header never gave; the zeroed flags mean "absent".
    s->elements = s->fastest = s->second = -1;
    bool sized = false;
    bool content_type = false;  // the last keyed line was Content-Type

    // This first line is the boundary line itself, and the loop's first step moves past it.
    line_span line = line_at(file, length, at);
    while (line.next < length) {
        line = line_at(file, length, line.next);
        // A header that reaches the marker without a blank line fails here, because the marker's
        // bytes are control bytes.
        if (has_control_byte(file, line.begin, line.end))
            return BSEC_INCOMPLETE;
        if (line.begin == line.end) {
            // The blank line ends the header; the marker follows at once.
            if (!sized || length - line.next < sizeof(kMarker) ||
                memcmp(file + line.next, kMarker, sizeof(kMarker)) != 0)
                return BSEC_INCOMPLETE;
            s->data = line.next + sizeof(kMarker);
            // The check is written as a subtraction: data <= length holds because the marker
            // fitted, so a huge X-Binary-Size cannot overflow it.
            if (s->size > length - s->data)
                return BSEC_BEYOND_FILE;
            return BSEC_OK;
        }
        size_t key_end;
        if (!header_key(file, line, &key_end))
            return BSEC_INCOMPLETE;
        // Only continuations of a Content-Type line are read, since they may carry conversions=.
        // Continuations of other keys are skipped.
        if (key_end == line.begin) {  // continuation
            if (content_type)
                read_conversions(file, line, s);
            continue;
        }
        size_t vb, ve;
        value_of(file, line, key_end, &vb, &ve);
        // Every keyed line sets or clears the flag that continuation lines test. Keys not listed
        // below are ignored.
        content_type = key_is(file, line, key_end, "Content-Type");
        if (content_type) {
            read_conversions(file, line, s);
        } else if (key_is(file, line, key_end, "Content-Transfer-Encoding")) {
            s->binary_encoding = same_text(file + vb, ve - vb, "BINARY");
        } else if (key_is(file, line, key_end, "X-Binary-Size")) {
            const int64_t size = count_of(file, vb, ve);
            // Only X-Binary-Size is required, and a malformed one fails the header. A malformed
            // dimension or element count just stays -1.
            if (size < 0)
                return BSEC_INCOMPLETE;
            s->size = static_cast<uint64_t>(size);
            sized = true;
        } else if (key_is(file, line, key_end, "X-Binary-Number-of-Elements")) {
            s->elements = count_of(file, vb, ve);
        } else if (key_is(file, line, key_end, "X-Binary-Size-Fastest-Dimension")) {
            s->fastest = count_of(file, vb, ve);
        } else if (key_is(file, line, key_end, "X-Binary-Size-Second-Dimension")) {
            s->second = count_of(file, vb, ve);
        } else if (key_is(file, line, key_end, "X-Binary-Element-Type")) {
            s->signed_int32 = same_text(file + vb, ve - vb, "signed 32-bit integer");
        } else if (key_is(file, line, key_end, "X-Binary-Element-Byte-Order")) {
            s->little_endian = same_text(file + vb, ve - vb, "LITTLE_ENDIAN");
        } else if (key_is(file, line, key_end, "Content-MD5")) {
            // Longer values are cut so that the terminator still fits in md5.
            const size_t n = ve - vb < sizeof(s->md5) - 1 ? ve - vb : sizeof(s->md5) - 1;
            memcpy(s->md5, file + vb, n);
            s->md5[n] = '\0';
            s->has_md5 = 1;
        }
    }
    return BSEC_INCOMPLETE;
}

int bsec_scan_layout(const unsigned char* file, size_t length, cbf_layout* layout)
{
    memset(layout, 0, sizeof(*layout));
    bool in_text = false;
    size_t at = 0;
    while (at < length) {
        const line_span line = line_at(file, length, at);
        at = line.next;
        // This is tested before control bytes, so a marker is reported as a stray marker rather
        // than as a control byte.
        if (contains(file, line, kMarker, sizeof(kMarker)))
            return BSEC_STRAY_MARKER;
        if (has_control_byte(file, line.begin, line.end))
            return BSEC_CONTROL_BYTE;
        if (contains(file, line, kArrayStructure, sizeof(kArrayStructure) - 1))
            layout->array_structure = 1;
        if (line.end > line.begin && file[line.begin] == ';') {
            in_text = !in_text;
            continue;
        }
        // The 27-character prefix matches both the boundary line and the closing line. Outside a
        // text field either one is stray; inside, the line must equal one of the two exactly.
        if (!starts_with(file, line, kBoundary, kBoundaryLength - 2))
            continue;
        if (!in_text)
            return BSEC_STRAY_SECTION;
        if (equals(file, line, kClosing, kClosingLength))
            continue;
        if (!equals(file, line, kBoundary, kBoundaryLength))
            return BSEC_STRAY_SECTION;
        binary_section section;
        const int status = bsec_parse_header(file, length, line.begin, &section);
        if (status != BSEC_OK)
            return status;
        // Only the first section's description is kept; later sections are only counted.
        if (layout->sections++ == 0)
            layout->first = section;
        // The header parse guaranteed that the data lies inside the file. The scan jumps past it
        // and any NUL padding, so binary bytes are never tested for markers or control bytes.
        at = section.data + static_cast<size_t>(section.size);
        while (at < length && file[at] == '\0')
            ++at;
    }
    // A file that ends inside a text field is rejected even if every section was well formed.
    return in_text ? BSEC_UNCLOSED_TEXT : BSEC_OK;
}

namespace {

inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// True when one of the eight bytes is 0x80, the escape byte.
inline bool has_escape(uint64_t bytes)
{
    const uint64_t x = bytes ^ UINT64_C(0x8080808080808080);
    // XOR turns each 0x80 byte into zero. Subtracting 1 from a zero byte borrows into its high
    // bit, and ~x drops bytes whose high bit was already set, so any zero byte is detected
    // exactly.
    return ((x - UINT64_C(0x0101010101010101)) & ~x & UINT64_C(0x8080808080808080)) != 0;
}

#if defined(__SSE2__)
// Four running sums of four one-byte steps each, added to value.
inline __m128i prefix4(__m128i x)
{
    // For example, lanes 1,2,3,4 become 1,3,5,7 after this line and 1,3,6,10 after the next.
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    return _mm_add_epi32(x, _mm_slli_si128(x, 8));
}

// Sixteen one-byte steps with no escape among them: the prefix sums are
// formed four lanes at a time. out must be 16-byte aligned. Returns whether
// the block was taken.
inline bool decode16(const unsigned char* p, uint32_t* out, uint32_t& value)
{
    const __m128i steps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(steps, _mm_set1_epi8(-128))) != 0)
        return false;
    // sign8 is 0xFF for each negative byte, so unpacking with it sign-extends the steps to 16
    // bits. The shifts by 15 below give the sign words used to extend them to 32 bits.
    const __m128i sign8 = _mm_cmpgt_epi8(_mm_setzero_si128(), steps);
    const __m128i low16 = _mm_unpacklo_epi8(steps, sign8);
    const __m128i high16 = _mm_unpackhi_epi8(steps, sign8);
    const __m128i lowSign = _mm_srai_epi16(low16, 15);
    const __m128i highSign = _mm_srai_epi16(high16, 15);
    __m128i carry = _mm_set1_epi32(static_cast<int>(value));
    const __m128i parts[4] = {_mm_unpacklo_epi16(low16, lowSign), _mm_unpackhi_epi16(low16, lowSign),
                              _mm_unpacklo_epi16(high16, highSign), _mm_unpackhi_epi16(high16, highSign)};
    for (int i = 0; i < 4; ++i) {
        const __m128i sums = _mm_add_epi32(prefix4(parts[i]), carry);
        // The frame is far larger than the caches: stores that bypass them
        // save reading each line in before it is overwritten.
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4 * i), sums);
        // The last lane, the running value after these four steps, is broadcast as the next carry.
        // For example, with value 100 and steps 1,2,3,4, the group stores 101,103,106,110 and the
        // carry becomes 110.
        carry = _mm_shuffle_epi32(sums, 0xFF);
    }
    value = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
    return true;
}
#endif

}  // namespace

int bsec_decode_byte_offset(const unsigned char* in, size_t size, uint32_t* out, size_t count, size_t* used)
{
    const unsigned char* p = in;
    const unsigned char* const end = in + size;
    // The sum starts at 0, so the first element equals its own step.
    uint32_t value = 0;
    size_t n = 0;
    int status = BSEC_OK;
    while (n < count) {
        // Runs of one-byte steps, sixteen or eight at a time.
#if defined(__SSE2__)
        // One-byte steps up to a cache-line boundary of the output first, so that
        // each block of sixteen fills one whole line.
        while ((reinterpret_cast<uintptr_t>(out + n) & 63) != 0 && n < count && p < end && *p != 0x80) {
            // Scalar one-byte steps run until out+n reaches a 64-byte boundary, which takes at
            // most 15 elements for a uint32_t array. The loop stops early at an escape byte,
            // leaving it to the escape handling below.
            value += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p++)));
            out[n++] = value;
        }
        // Each block writes 64 bytes, so alignment holds from block to block. The loop stops at an
        // escape, when fewer than 16 cells or bytes are left, or when decode16 refuses a block.
        while ((reinterpret_cast<uintptr_t>(out + n) & 63) == 0 && count - n >= 16 && end - p >= 16 &&
               decode16(p, out + n, value)) {
            p += 16;
            n += 16;
        }
#endif
        // This is the portable path, and it also takes over wherever the SSE2 blocks stop.
        while (count - n >= 8 && end - p >= 8) {
            const uint64_t bytes = load64(p);
            if (has_escape(bytes))
                break;
            for (int i = 0; i < 8; ++i) {
                value += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
                out[n + i] = value;
            }
            p += 8;
            n += 8;
        }
        // Input bytes past the last needed element are left unread; *used reports how far decoding
        // got.
        if (n == count)
            break;
        if (p == end) {
            status = BSEC_SHORT;
            break;
        }
        // The escape cascade works like this: 0x80 0x2c 0x01 is a 16-bit step of 300, and 0x80
        // 0x00 0x80 announces a 32-bit step. A 32-bit step of 0x80000000 in turn announces a
        // 64-bit one.
        const int8_t step8 = static_cast<int8_t>(*p++);
        if (step8 != -128) {
            // The 8-, 16- and 32-bit steps add modulo 2^32 in unsigned arithmetic, which equals
            // signed addition for values that stay in range.
            value += static_cast<uint32_t>(static_cast<int32_t>(step8));
            out[n++] = value;
            continue;
        }
        if (end - p < 2) {
            status = BSEC_SHORT;
            break;
        }
        const int16_t step16 = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        p += 2;
        if (step16 != -32768) {
            value += static_cast<uint32_t>(static_cast<int32_t>(step16));
            out[n++] = value;
            continue;
        }
        if (end - p < 4) {
            status = BSEC_SHORT;
            break;
        }
        const uint32_t raw32 = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        p += 4;
        if (raw32 != UINT32_C(0x80000000)) {
            value += raw32;
            out[n++] = value;
            continue;
        }
        if (end - p < 8) {
            status = BSEC_SHORT;
            break;
        }
        uint64_t raw64 = 0;
        for (int i = 7; i >= 0; --i)
            raw64 = (raw64 << 8) | p[i];
        p += 8;
        const int64_t step64 = static_cast<int64_t>(raw64);
        // The current element is taken as signed for the range check on the 64-bit step.
        const int64_t previous = static_cast<int32_t>(value);
        // The element must stay a 32-bit value; |previous| < 2^31 keeps the
        // sum from overflowing once the step is inside +-2^32.
        if (step64 > (INT64_C(1) << 32) || step64 < -(INT64_C(1) << 32) || previous + step64 > INT32_MAX ||
            previous + step64 < INT32_MIN) {
            status = BSEC_RANGE;
            break;
        }
        value = static_cast<uint32_t>(static_cast<int32_t>(previous + step64));
        out[n++] = value;
    }
#if defined(__SSE2__)
    // Streaming stores are weakly ordered; the fence orders them before any store made after the
    // return.
    _mm_sfence();
#endif
    *used = static_cast<size_t>(p - in);
    // *used counts the bytes consumed even on BSEC_SHORT or BSEC_RANGE. Elements decoded before
    // the stop are already written.
    return status;
}
