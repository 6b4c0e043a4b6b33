// Images inside gzip and bzip2 files: every family read through the
// decompression layer gives what the plain file gives, messages name the
// compressed file, and damaged files and decompression bombs fail with one
// message.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "Tarvex.h"
#include "compressed.h"
#include "newfamilies.h"
#include "testutil.h"

namespace {

using qtest::cellsOf;
using qtest::lines;
using QX::Tarvex;

// One gzip member (zlib's own gzip writer).
std::string gzipped(const std::string& bytes, int level = 6)
{
    // The zeroed stream leaves zalloc, zfree and opaque null, so zlib uses its default allocator;
    // a windowBits of 16 + MAX_WBITS asks for a gzip header and trailer instead of the zlib
    // wrapper.
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is an upper bound for this input, so a single deflate call with Z_FINISH has
    // room to end the stream, which is why Z_STREAM_END rather than Z_OK is expected.
    std::string out(deflateBound(&s, bytes.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // The buffer was sized to the bound; total_out trims it to the bytes actually written.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string bzipped(const std::string& bytes)
{
    // A margin past the input size leaves room for input that does not shrink, so the single call
    // can succeed.
    std::string out(bytes.size() + bytes.size() / 100 + 700, '\0');
    // length goes in as the buffer's size and comes back as the compressed size.
    unsigned int length = static_cast<unsigned int>(out.size());
    // Block size 9, verbosity 0 and work factor 0, the library's default.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &length, const_cast<char*>(bytes.data()),
                                       static_cast<unsigned int>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

std::string tiffFile()
{
    qtest::TiffPage page;
    page.values = {0, 1, -1, -2, 5, 1000000, 7, 8, 9, 10, 11, 12};
    page.description = "# Pixel_size 172e-6 m x 172e-6 m\r\n# Exposure_time 3.0 s\r\n";
    return qtest::tiffBytes({page});
}

std::string edfSeries()
{
    qtest::EdfBlock a;
    a.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    a.extraLines = {"count_time = 2 ;"};
    // b keeps a's extra header line, so the two frames differ only in their cells, which run in
    // reverse.
    qtest::EdfBlock b = a;
    b.values = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    return qtest::edfBytes({a, b});
}

// What a plain and a compressed copy must both give: the summary and the
// cells of every frame.
struct Outcome {
    std::string summary;
    std::vector<std::vector<uint32_t>> frames;
};

// Frame 0 comes from the first load; frames 1 to frameCount() - 1 are each loaded into a fresh
// record, so a one-frame file gives a single entry.
Outcome outcomeOf(const std::string& path)
{
    Outcome o;
    o.summary = qtest::runQuorbin({path}).out;
    Tarvex t;
    t.load(path.c_str());
    o.frames.push_back(cellsOf(t));
    for (int f = 1; f < t.frameCount(); ++f) {
        Tarvex next;
        next.load(path.c_str(), f);
        o.frames.push_back(cellsOf(next));
    }
    return o;
}

TEST(CompressedFiles, EveryFamilyReadsAsItsPlainFile)
{
    qtest::AdscFixture adsc;
    adsc.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 65535};
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"frame.img", qtest::adscBytes(adsc)},
        {"frame.tif", tiffFile()},
        {"series.edf", edfSeries()},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Outcome plain = outcomeOf(qtest::writeFile(f.name, f.bytes));
        ASSERT_FALSE(plain.frames.front().empty());
        // The third packing splits the content at byte 100 into two gzip members and joins them,
        // so the reader must go on past the first member's end.
        for (const auto& packed : {std::make_pair(".gz", gzipped(f.bytes)), std::make_pair(".bz2", bzipped(f.bytes)),
                                   // Members one after the other are one file, as gzip reads them.
                                   std::make_pair(".2.gz", gzipped(f.bytes.substr(0, 100)) +
                                                               gzipped(f.bytes.substr(100)))}) {
            SCOPED_TRACE(packed.first);
            const std::string path = qtest::writeFile(f.name + std::string(packed.first), packed.second);
            const Outcome compressed = outcomeOf(path);
            EXPECT_EQ(compressed.summary, plain.summary);
            EXPECT_EQ(compressed.frames, plain.frames);
            Tarvex t;
            t.loadHeader(path.c_str());
            // The record names the compressed path, not any place its content was unpacked to.
            EXPECT_EQ(std::string(t.getFilename()), path);
            std::string message;
            EXPECT_EQ(QX::classifyFile(path, message), QX::FileKind::Image);
        }
    }
}

// The content is read through a path of its own; every message names the
// file the person gave.
TEST(CompressedFiles, MessagesNameTheCompressedFile)
{
    std::string edf = edfSeries();
    // The gzip stream itself is whole; only its content is 5 bytes short, so the EDF reader's own
    // message is expected, still naming the .gz path.
    const std::string cutContent = qtest::writeFile("cut.edf.gz", gzipped(edf.substr(0, edf.size() - 5)));
    EXPECT_EQ(qtest::runQuorbin({cutContent}).out,
              "Exception: error reading EDF file: " + cutContent + " (data block 1 cut short) \n");

    const std::string series = qtest::writeFile("range.edf.bz2", bzipped(edf));
    Tarvex t;
    // With two frames, index 2 is one past the last; the failed load still leaves the record
    // naming the compressed file.
    EXPECT_EQ(qtest::thrownMessage([&] { t.load(series.c_str(), 2); }), "frame 2 out of range (2 frames): " + series);
    EXPECT_EQ(std::string(t.getFilename()), series);
}

TEST(CompressedFiles, BrokenAndRefusedFiles)
{
    const std::string edf = edfSeries();
    const std::string gz = gzipped(edf);
    std::string damaged = gz;
    // Two bytes in the middle of the deflate data are changed, so the stream breaks while it is
    // decoded.
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    std::string badCrc = gz;
    // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length; size - 6 lands in the CRC, so
    // the data decodes but its check fails.
    badCrc[badCrc.size() - 6] ^= 1;
    const std::string bz = bzipped(edf);

    struct Case {
        const char* what;
        std::string bytes;
        std::string message;  // the path follows, then the detail in brackets
        std::string detail;
    };
    const Case cases[] = {
        {"gzip cut short", gz.substr(0, gz.size() - 10), "error reading gzip file: ", "cut short"},
        {"bzip2 cut short", bz.substr(0, bz.size() - 10), "error reading bzip2 file: ", "cut short"},
        {"gzip checksum wrong", badCrc, "error reading gzip file: ", "incorrect data check"},
        {"gzip of a gzip", gzipped(gz), "compressed file inside a gzip file is not read: ", ""},
        {"bzip2 of a gzip", bzipped(gz), "compressed file inside a bzip2 file is not read: ", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case is named .gz, the bzip2 ones too, yet the expected messages tell gzip and
        // bzip2 apart, so the layer picks the format from the content, not the suffix.
        const std::string path = qtest::writeFile("broken" + std::to_string(++n) + ".gz", c.bytes);
        const qtest::RunResult run = qtest::runQuorbin({path});
        EXPECT_EQ(run.status, 2);
        // Expected shape: "Exception: ", the message, the path, " (detail)" only when a detail is
        // given, then " \n".
        EXPECT_EQ(run.out, "Exception: " + c.message + path + (c.detail.empty() ? "" : " (" + c.detail + ")") + " \n");
    }

    // Damage in the middle: zlib names it.
    const std::string path = qtest::writeFile("damaged.edf.gz", damaged);
    const qtest::RunResult run = qtest::runQuorbin({path});
    EXPECT_EQ(run.status, 2);
    // A single line shows the failure is reported once, with no second message after it.
    EXPECT_EQ(lines(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.out.rfind("Exception: error reading gzip file: " + path + " (", 0), 0u) << run.out;

    // Text compressed is no image: a walk skips it.
    std::string message;
    EXPECT_EQ(QX::classifyFile(qtest::writeFile("notes.txt.gz", gzipped("nothing to see here\n")), message),
              QX::FileKind::Other);
}

// A small file that expands past the limit is refused when the limit is
// reached, not after the whole content is made.
TEST(CompressedFiles, DecompressionBombIsRefused)
{
    qtest::AdscFixture adsc;
    std::string header = qtest::adscBytes(adsc);
    // Eight MiB of zeros after the header pack into a small bzip2 file that expands well past the
    // 1 MiB limit set below.
    const std::string bomb = header + std::string(size_t(8) << 20, '\0');
    const std::string path = qtest::writeFile("bomb.img.bz2", bzipped(bomb));
    // The limit is global, so it is saved here and put back once the refusal has been checked.
    const size_t limit = QX::decompressedLimit();
    QX::setDecompressedLimit(size_t(1) << 20);
    Tarvex t;
    EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str()); }),
              "bzip2 file expands to more than 1 MiB (refused as a decompression bomb): " + path);
    QX::setDecompressedLimit(limit);

    // The layer itself hands out no byte past the limit.
    const std::string packed = gzipped(bomb, 9);
    size_t delivered = 0;
    std::string detail;
    // The sink only counts the bytes it is handed, so delivered measures what the layer released.
    const auto count = [&delivered](const unsigned char*, size_t n) {
        delivered += n;
        return true;
    };
    // A 3 MiB limit is below the bomb's length, so the run stops as TooLarge, and the check below
    // proves no byte past the limit was handed out.
    EXPECT_EQ(QX::decompress(QX::Compression::Gzip, reinterpret_cast<const unsigned char*>(packed.data()),
                             packed.size(), 3 << 20, count, detail),
              QX::Decompression::TooLarge);
    EXPECT_LE(delivered, size_t(3) << 20);
    delivered = 0;
    // A limit exactly equal to the content's length is not exceeded: the run completes and every
    // byte is delivered.
    EXPECT_EQ(QX::decompress(QX::Compression::Gzip, reinterpret_cast<const unsigned char*>(packed.data()),
                             packed.size(), bomb.size(), count, detail),
              QX::Decompression::Done);
    EXPECT_EQ(delivered, bomb.size());
}

TEST(CompressedSamples, GzipCopyReadsAsThePlainFile)
{
    const std::string plain = qtest::newSamplePath("edf/medipix.edf");
    const std::string packed = qtest::newSamplePath("edf/medipix.edf.gz");
    // Either path is empty when its sample is not present, and the test is skipped.
    if (plain.empty() || packed.empty())
        GTEST_SKIP() << "EDF samples absent";
    const Outcome a = outcomeOf(plain);
    const Outcome b = outcomeOf(packed);
    EXPECT_EQ(a.summary, b.summary);
    EXPECT_EQ(a.frames, b.frames);
}

}  // namespace
