/*
 * Writes TIFF and EDF files byte by byte for tests, so that each field can be set or broken.
 * encodeValues turns doubles into stored words of a given kind, width and byte order, and both
 * writers use it for pixel data. tiffBytes lays out each page's strips, then the tag values that
 * do not fit in an entry, then the directory, and patches the previous next-directory pointer to
 * point at it. edfBytes maps each block's DataType name through edfStored, then writes a header
 * padded to a multiple of 512 bytes followed by the frame.
 */
#include "newfamilies.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qtest {

namespace {

// Appends the low `bytes` bytes of value. For example, 0x1234 with 2 bytes gives 12 34 big-endian
// and 34 12 little-endian.
void put(std::string& out, uint64_t value, int bytes, bool bigEndian)
{
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// One directory entry before it is written. ASCII entries (type 2) use text and the others use
// numbers.
struct Entry {
    uint16_t tag;
    uint16_t type;  // 2 ASCII, 3 SHORT, 4 LONG
    std::vector<uint32_t> numbers;
    std::string text;
};

}  // namespace

std::string encodeValues(const std::vector<double>& values, Stored kind, int bits, bool bigEndian)
{
    std::string out;
    for (double v : values) {
        uint64_t word = 0;
        if (kind == Stored::Float && bits == 32) {
            const float f = static_cast<float>(v);
            uint32_t w;
            memcpy(&w, &f, 4);
            word = w;
        } else if (kind == Stored::Float && bits == 64) {
            memcpy(&word, &v, 8);
        } else if (kind == Stored::Signed) {
            // Going through int64_t makes a negative value two's complement, and put keeps only
            // its low bytes. For example, -1 stored in 16 bits is FF FF.
            word = static_cast<uint64_t>(static_cast<int64_t>(v));
        } else {
            word = static_cast<uint64_t>(v);
        }
        put(out, word, bits / 8, bigEndian);
    }
    return out;
}

std::string tiffBytes(const std::vector<TiffPage>& pages, bool bigEndian)
{
    // Byte-order mark followed by the number 42 in that order.
    std::string out = bigEndian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    const size_t firstIfdPointer = out.size();
    // Placeholder for the first directory offset, patched once the first page's directory is
    // placed.
    put(out, 0, 4, bigEndian);
    size_t previousPointer = firstIfdPointer;
    auto patch = [&](size_t at, uint32_t value) {
        std::string word;
        put(word, value, 4, bigEndian);
        out.replace(at, 4, word);
    };
    for (const TiffPage& page : pages) {
        // For example, height 3 with rowsPerStrip 2 gives two strips: rows 0–1 of 2 × rowBytes and
        // row 2 of rowBytes.
        const int rowsPerStrip = page.rowsPerStrip > 0 ? page.rowsPerStrip : page.height;
        const size_t rowBytes = static_cast<size_t>(page.width) * page.samplesPerPixel * page.bits / 8;
        const std::string data = encodeValues(page.values, page.kind, page.bits, bigEndian);
        std::vector<uint32_t> offsets, counts;
        for (int row = 0; row < page.height; row += rowsPerStrip) {
            const size_t rows = static_cast<size_t>(std::min(rowsPerStrip, page.height - row));
            offsets.push_back(static_cast<uint32_t>(out.size()));
            counts.push_back(static_cast<uint32_t>(rows * rowBytes));
            out += data.substr(static_cast<size_t>(row) * rowBytes, rows * rowBytes);
        }
        // Pads to an even offset so that the values and directory written next start on a word
        // boundary.
        if (out.size() % 2)
            out += '\0';
        // Tags are kept in ascending order. The optional ones are pushed at the points that
        // preserve it: 270 and 272 before 273, and 306 and 339 after 279.
        std::vector<Entry> entries = {
            {256, 4, {static_cast<uint32_t>(page.width)}, ""},
            {257, 4, {static_cast<uint32_t>(page.height)}, ""},
            {258, 3, std::vector<uint32_t>(page.samplesPerPixel, static_cast<uint32_t>(page.bits)), ""},
            {259, 3, {1}, ""},
            {262, 3, {static_cast<uint32_t>(page.photometric)}, ""},
        };
        if (!page.description.empty())
            entries.push_back({270, 2, {}, page.description});
        if (!page.model.empty())
            entries.push_back({272, 2, {}, page.model});
        entries.push_back({273, 4, offsets, ""});
        entries.push_back({277, 3, {static_cast<uint32_t>(page.samplesPerPixel)}, ""});
        entries.push_back({278, 4, {static_cast<uint32_t>(rowsPerStrip)}, ""});
        entries.push_back({279, 4, counts, ""});
        if (!page.dateTime.empty())
            entries.push_back({306, 2, {}, page.dateTime});
        if (!page.omitSampleFormat) {
            // SampleFormat is 1 for unsigned, 2 for signed and 3 for float, with one value per
            // sample.
            const uint32_t format = page.kind == Stored::Unsigned ? 1 : page.kind == Stored::Signed ? 2 : 3;
            entries.push_back({339, 3, std::vector<uint32_t>(page.samplesPerPixel, format), ""});
        }
        // Values that do not fit in an entry go before the directory.
        std::vector<std::string> payloads;
        std::vector<uint32_t> payloadOffsets(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            std::string bytes;
            if (e.type == 2) {
                // The ASCII payload includes its terminating NUL, and the entry's count below
                // includes it too.
                bytes = e.text + '\0';
            } else {
                for (uint32_t n : e.numbers)
                    put(bytes, n, e.type == 3 ? 2 : 4, bigEndian);
            }
            payloads.push_back(bytes);
            // Payloads over four bytes are stored before the directory and referenced by offset.
            // Shorter ones are written inline, left-justified and zero-padded.
            if (bytes.size() > 4) {
                payloadOffsets[i] = static_cast<uint32_t>(out.size());
                out += bytes;
                if (out.size() % 2)
                    out += '\0';
            }
        }
        // Points the file header's pointer (first page) or the previous directory's next pointer
        // at this directory.
        patch(previousPointer, static_cast<uint32_t>(out.size()));
        put(out, entries.size(), 2, bigEndian);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const uint32_t count = e.type == 2 ? static_cast<uint32_t>(payloads[i].size())
                                               : static_cast<uint32_t>(e.numbers.size());
            put(out, e.tag, 2, bigEndian);
            put(out, e.type, 2, bigEndian);
            put(out, count, 4, bigEndian);
            if (payloads[i].size() > 4)
                put(out, payloadOffsets[i], 4, bigEndian);
            else
                out += payloads[i] + std::string(4 - payloads[i].size(), '\0');
        }
        // This next pointer stays 0 unless a later page patches it, which ends the chain.
        previousPointer = out.size();
        put(out, 0, 4, bigEndian);
    }
    return out;
}

// Looks up the name in the table. Any name not found falls back to unsigned 16-bit.
void edfStored(const std::string& dataType, Stored& kind, int& bits)
{
    const struct {
        const char* name;
        Stored kind;
        int bits;
    } types[] = {
        {"UnsignedByte", Stored::Unsigned, 8},     {"SignedByte", Stored::Signed, 8},
        {"UnsignedShort", Stored::Unsigned, 16},   {"SignedShort", Stored::Signed, 16},
        {"UnsignedInteger", Stored::Unsigned, 32}, {"SignedInteger", Stored::Signed, 32},
        {"UnsignedLong", Stored::Unsigned, 32},    {"SignedLong", Stored::Signed, 32},
        {"FloatValue", Stored::Float, 32},         {"DoubleValue", Stored::Float, 64},
    };
    for (const auto& t : types)
        if (dataType == t.name) {
            kind = t.kind;
            bits = t.bits;
            return;
        }
    kind = Stored::Unsigned;
    bits = 16;
}

std::string edfBytes(const std::vector<EdfBlock>& blocks)
{
    std::string out;
    int n = 0;
    for (const EdfBlock& b : blocks) {
        Stored kind;
        int bits;
        edfStored(b.dataType, kind, bits);
        // Only "HighByteFirst" selects big-endian; any other value, including an empty one, gives
        // little-endian. The trailing bytes are appended to the data, so the default Size counts
        // them.
        const std::string data = encodeValues(b.values, kind, bits, b.byteOrder == "HighByteFirst") + b.trailing;
        std::string header = "{\nHeaderID = EH:000001:000000:000000 ;\nImage = " + std::to_string(++n) + " ;\n";
        if (!b.byteOrder.empty())
            header += "ByteOrder = " + b.byteOrder + " ;\n";
        header += "DataType = " + b.dataType + " ;\nDim_1 = " + std::to_string(b.width) + " ;\nDim_2 = " +
                  std::to_string(b.height) + " ;\n";
        // A size of -2 leaves the key out, -1 writes the data length, and any other non-negative
        // value is written as given.
        if (b.size != -2)
            header += "Size = " + std::to_string(b.size >= 0 ? b.size : static_cast<long long>(data.size())) + " ;\n";
        for (const std::string& line : b.extraLines)
            header += line + "\n";
        // Rounds the header plus the closing "}\n" up to a multiple of 512. For example, 150 bytes
        // + 2 gives 512, so 360 spaces go before the brace.
        const size_t padded = (header.size() + 2 + 511) / 512 * 512;
        header += std::string(padded - header.size() - 2, ' ') + "}\n";
        out += header + data;
    }
    return out;
}

}  // namespace qtest
