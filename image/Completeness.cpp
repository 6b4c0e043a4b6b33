// The length each family's header announces, and the comparison with the file.
#include "Completeness.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FRM_LIB.h"
#include "FileIO.h"
#include "Mivo.h"
#include "Tarvex.h"
#include "formats.h"
#include "mar.h"

namespace QX {

namespace {

std::string leadingText(int fd, size_t count)
{
    std::string text(count, '\0');
    text.resize(preadFully(fd, &text[0], count, 0));
    return text;
}

// A whole number after "key=" in a keyword header (keys compared without
// case, as the readers do); -1 when absent or not a number.
long long keywordValue(const std::string& header, const char* key)
{
    const size_t keyLength = strlen(key);
    for (size_t line = 0; line < header.size();) {
        size_t end = header.find('\n', line);
        if (end == std::string::npos)
            end = header.size();
        size_t k = line;
        while (k < end && (header[k] == ' ' || header[k] == '\t'))
            ++k;
        if (end - k > keyLength && strncasecmp(header.c_str() + k, key, keyLength) == 0) {
            size_t v = k + keyLength;
            while (v < end && header[v] == ' ')
                ++v;
            if (v < end && header[v] == '=') {
                char* stop = nullptr;
                errno = 0;
                const long long n = strtoll(header.c_str() + v + 1, &stop, 10);
                return errno == 0 && stop != header.c_str() + v + 1 && n >= 0 ? n : -1;
            }
        }
        line = end + 1;
    }
    return -1;
}

}  // namespace

// Keyword headers ("{", KEY=value; lines, "}") of ADSC, Saturn and the
// d*TREK-style R-AXIS: HEADER_BYTES, then SIZE1 x SIZE2 16-bit pixels.
long long keywordHeaderFileBytes(const Tarvex&, int fd)
{
    std::string header = leadingText(fd, 65536);
    const size_t close = header.find("\n}");
    if (close != std::string::npos)
        header.resize(close);
    const long long headerBytes = keywordValue(header, "HEADER_BYTES");
    const long long size1 = keywordValue(header, "SIZE1");
    const long long size2 = keywordValue(header, "SIZE2");
    if (headerBytes < 0 || size1 <= 0 || size2 <= 0 || size1 > INT_MAX || size2 > INT_MAX)
        return -1;
    // A header announcing more than any file can hold announces a file this
    // one falls short of; the sum must not wrap round to a small length.
    const long long pixelBytes = 2 * size1 * size2;
    return headerBytes > LLONG_MAX - pixelBytes ? LLONG_MAX : headerBytes + pixelBytes;
}

// MAR CCD frames: 4096 bytes of lead block and frame header, then 16-bit
// pixels. The packed image plates announce no length.
long long marFileBytes(const Tarvex& record, int)
{
    const int kMarCCD = 9;
    if (is_mar(record.getFilename()) != kMarCCD || record.getWidth() <= 0 || record.getHeight() <= 0)
        return -1;
    return 4096 + 2LL * record.getWidth() * record.getHeight();
}

// R-AXIS native: a header record, then one record per image line; the
// header is stored big-endian.
long long raxisFileBytes(const Tarvex&, int fd)
{
    unsigned char words[8];
    if (preadFully(fd, words, sizeof(words), 784) != sizeof(words))
        return -1;
    auto bigEndianWord = [](const unsigned char* b) {
        return static_cast<int32_t>(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    };
    const long long recordLength = bigEndianWord(words);
    const long long lineCount = bigEndianWord(words + 4);
    if (recordLength <= 0 || lineCount < 0)
        return -1;
    return recordLength * (1 + lineCount);
}

long long brukerFileBytes(const Tarvex& record, int) { return FrameFileBytes(record.getFilename()); }

long long oxfordFileBytes(const Tarvex& record, int) { return iexpectedfilebytesmivo(record.getFilename()); }

// CBF: the first binary section ends X-Binary-Size bytes after its start
// marker; a file holding several sections is at least that long.
long long cbfFileBytes(const Tarvex&, int fd)
{
    const std::string head = leadingText(fd, 65536);
    static const char kMarker[] = "\x0c\x1a\x04\xd5";
    const size_t marker = head.find(std::string(kMarker, 4));
    if (marker == std::string::npos)
        return -1;
    const std::string mime = head.substr(0, marker);
    const char kKey[] = "X-Binary-Size:";
    const size_t at = mime.rfind(kKey);
    if (at == std::string::npos)
        return -1;
    char* stop = nullptr;
    errno = 0;
    const char* value = mime.c_str() + at + sizeof(kKey) - 1;
    const long long size = strtoll(value, &stop, 10);
    if (errno != 0 || stop == value || size < 0)
        return -1;
    const long long start = static_cast<long long>(marker) + 4;
    return size > LLONG_MAX - start ? LLONG_MAX : start + size;  // saturated, as for keyword headers
}

std::string Completeness::message() const
{
    if (complete())
        return "";
    return "incomplete file: " + std::to_string(present) + " of " + std::to_string(expected) + " bytes";
}

Completeness checkCompleteness(const Tarvex& record)
{
    Completeness c;
    const Format* row = formatOfRecord(record);
    const ExpectedBytesFunction bytes = row ? row->expectedBytes : nullptr;
    if (!bytes)
        return c;
    const int fd = open(record.getFilename(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return c;
    struct stat st;
    const long long expected = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? bytes(record, fd) : -1;
    close(fd);
    if (expected < 0)
        return c;
    c.stated = true;
    c.expected = expected;
    c.present = st.st_size;
    return c;
}

}  // namespace QX
