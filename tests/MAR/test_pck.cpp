// Packed pixel stream: round trips through a test encoder, hand-built streams
// for the predictor, and streams that are cut short or announce too much.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>

#include "pck.h"
#include "pck_encoder.h"
#include "testutil.h"

namespace {

struct Closer {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, Closer>;

File openBytes(const std::string& name, const std::string& bytes)
{
    return File(fopen(qtest::writeFile(name, bytes).c_str(), "rb"));
}

std::vector<int32_t> decode32(const std::string& bytes, long capacity, int* status = nullptr)
{
    File f = openBytes("stream32.bin", bytes);
    std::vector<int32_t> out(static_cast<size_t>(capacity), 0x5A5A5A5A);
    const int s = get_pck32(f.get(), out.data(), capacity);
    if (status)
        *status = s;
    return out;
}

std::vector<int16_t> decode16(const std::string& bytes, long capacity, int* status = nullptr)
{
    File f = openBytes("stream16.bin", bytes);
    std::vector<int16_t> out(static_cast<size_t>(capacity), 0x5A5A);
    const int s = get_pck(f.get(), out.data(), capacity);
    if (status)
        *status = s;
    return out;
}

std::vector<int32_t> sampleValues(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Smooth areas (narrow differences) mixed with jumps of every size.
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0)
            v[i] = static_cast<int32_t>(rng());
        else if (kind == 1)
            v[i] = static_cast<int32_t>(rng() % 200);
        else
            v[i] = i ? v[i - 1] + static_cast<int32_t>(rng() % 9) - 4 : 7;
    }
    return v;
}

std::vector<uint32_t> decodeFrame(const std::string& bytes, long start, bool sixteen, long capacity,
                                  int* status = nullptr)
{
    File f = openBytes("frame.bin", bytes);
    std::vector<uint32_t> out(static_cast<size_t>(capacity), 0x5A5A5A5Au);
    const int s = get_pck_frame(f.get(), start, sixteen ? 1 : 0, out.data(), capacity);
    if (status)
        *status = s;
    return out;
}

TEST(PackedStream, Tables)
{
    const int widths[8] = {0, 4, 5, 6, 7, 8, 16, 32};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(bitdecode[c], widths[c]);
    EXPECT_EQ(setbits[0], 0u);
    EXPECT_EQ(setbits[5], 0x1Fu);
    EXPECT_EQ(setbits[32], 0xFFFFFFFFu);
}

TEST(PackedStream, RoundTrip32WithExtremeValues)
{
    const int x = 7, y = 9;
    std::vector<int32_t> v = sampleValues(x * y, 1);
    v[0] = INT32_MIN;
    v[1] = INT32_MAX;
    v[x] = INT32_MIN;  // first of the second row follows the last of the first
    v[x + 1] = INT32_MAX;
    v[x * y - 1] = -1;
    // Every block size, including blocks that run past the last pixel.
    const std::string bytes = pcktest::idLine(x, y) + pcktest::encode(v, x, false, {0, 1, 2, 3, 4, 5, 6, 7});
    int status = 0;
    EXPECT_EQ(decode32(bytes, x * y, &status), v);
    EXPECT_EQ(status, 1);
}

TEST(PackedStream, RoundTrip16WithExtremeValues)
{
    const int x = 12, y = 5;
    std::vector<int32_t> v = sampleValues(x * y, 2);
    for (int32_t& e : v)
        e = static_cast<int16_t>(static_cast<uint16_t>(e));
    v[0] = -1;  // stored 0xFFFF
    v[5] = 32767;
    v[6] = -32768;
    v[x + 3] = 0;
    const std::string bytes = "header text\n" + pcktest::idLine(x, y) + pcktest::encode(v, x, true, {7, 3, 0, 5});
    const std::vector<int16_t> got = decode16(bytes, x * y);
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(got[i], v[i]) << "pixel " << i;
}

TEST(PackedStream, RowLengthOneAndOneRow)
{
    for (auto [x, y] : {std::pair<int, int>{1, 20}, {20, 1}, {1, 1}}) {
        const std::vector<int32_t> v = sampleValues(static_cast<size_t>(x) * y, 3);
        const std::string bytes = pcktest::idLine(x, y) + pcktest::encode(v, x, false, {2});
        EXPECT_EQ(decode32(bytes, x * y), v) << x << " x " << y;
    }
}

// Values built from chosen differences: the eight differences of block b lie
// at both limits of width bitdecode[b], so the encoder needs exactly that width
// and the decoder must extend each width's sign bit. With 7 x 10 pixels the
// rows end inside blocks and the last block is partial.
TEST(PackedStream, EveryWidthAtItsLimits)
{
    const int x = 7, y = 10;
    for (bool sixteen : {false, true}) {
        const int widths = sixteen ? 7 : 8;  // 16-bit cells never need 32-bit differences
        std::vector<int32_t> v(x * y, 0);
        for (long p = 0; p < x * y; ++p) {
            const long b = p / 8;
            int64_t d = p % 3 - 1;  // blocks after the table: small differences
            if (b < widths) {
                const int width = bitdecode[b];
                const int64_t hi = width ? (int64_t(1) << (width - 1)) - 1 : 0;
                d = p % 2 ? -hi - (width ? 1 : 0) : hi;
            }
            const uint32_t value = static_cast<uint32_t>(pcktest::predict(v, p, x, sixteen)) + static_cast<uint32_t>(d);
            v[static_cast<size_t>(p)] = sixteen ? static_cast<int16_t>(static_cast<uint16_t>(value))
                                                : static_cast<int32_t>(value);
        }
        std::vector<int> codes;
        const std::string bytes = pcktest::idLine(x, y) + pcktest::encode(v, x, sixteen, {3}, &codes);
        ASSERT_GE(codes.size(), static_cast<size_t>(widths));
        for (int b = 0; b < widths; ++b)
            EXPECT_EQ(codes[static_cast<size_t>(b)], b) << "block " << b;
        if (sixteen) {
            const std::vector<int16_t> got = decode16(bytes, x * y);
            for (size_t i = 0; i < v.size(); ++i)
                EXPECT_EQ(got[i], v[i]) << "16-bit pixel " << i;
        } else {
            EXPECT_EQ(decode32(bytes, x * y), v);
        }
    }
}

// One stream in both cell widths: 16-bit cells keep values modulo 2^16 and
// read their neighbours back as signed numbers.
TEST(PackedStream, SixteenBitCellsWrap)
{
    pcktest::BitWriter w;
    w.put(0, 3); w.put(6, 3); w.put(32767, 16);  // v0 = 32767
    w.put(0, 3); w.put(1, 3); w.put(1, 4);       // v1 = v0 + 1
    w.put(1, 3); w.put(0, 3);                    // v2, v3: their predictions
    const std::string bytes = pcktest::idLine(2, 2) + w.finish();
    EXPECT_EQ(decode32(bytes, 4), (std::vector<int32_t>{32767, 32768, 32768, 32768}));
    // v1 wraps to -32768; v3 = (3 x -32768 + 32767 + 2) / 4 = -16383.
    EXPECT_EQ(decode16(bytes, 4), (std::vector<int16_t>{32767, -32768, -32768, -16383}));
}

// The last block announces 128 differences but the image needs two: decoding
// stops there, without wanting the bits the block would still hold.
TEST(PackedStream, StopsInsideTheLastBlock)
{
    pcktest::BitWriter w;
    w.put(7, 3); w.put(6, 3); w.put(5, 16); w.put(0xFFFF, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode32(pcktest::idLine(2, 1) + w.finish(), 2), (std::vector<int32_t>{5, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Hand-built streams, independent of the test encoder, with X = 3.
TEST(PackedStream, PredictorByHand)
{
    pcktest::BitWriter w;
    w.put(0, 3); w.put(6, 3); w.put(100, 16);                // v0 = 100
    w.put(1, 3); w.put(1, 3); w.put(2, 4); w.put(0xD, 4);    // v1 = 102, v2 = 99 (d = -3)
    w.put(0, 3); w.put(1, 3); w.put(1, 4);                   // v3 = v2 + 1 (first of row 2)
    w.put(1, 3); w.put(0, 3);                                // width 0: v4 = v5 = 403 / 4 = 100
    w.put(0, 3); w.put(1, 3); w.put(0xB, 4);                 // v6 = 401 / 4 - 5 = 95
    w.put(1, 3); w.put(2, 3); w.put(0, 5); w.put(1, 5);      // v7 = 397 / 4 = 99, v8 = 396 / 4 + 1
    const std::string bytes = pcktest::idLine(3, 3) + w.finish();
    EXPECT_EQ(decode32(bytes, 9), (std::vector<int32_t>{100, 102, 99, 100, 100, 100, 95, 99, 100}));
}

TEST(PackedStream, PredictionTruncatesTowardZero)
{
    pcktest::BitWriter w;
    w.put(2, 3); w.put(1, 3); w.put(0xE, 4); w.put(1, 4); w.put(0, 4); w.put(0, 4);  // -2 -1 -1 -1
    w.put(0, 3); w.put(1, 3); w.put(7, 4);  // neighbours -5, plus 2 is -3, / 4 is 0: v4 = 7
    w.put(0, 3); w.put(0, 3);               // (7 - 3 + 2) / 4 = 1
    const std::string bytes = pcktest::idLine(3, 2) + w.finish();
    EXPECT_EQ(decode32(bytes, 6), (std::vector<int32_t>{-2, -1, -1, -1, 7, 1}));
}

TEST(PackedStream, TruncatedStreamLeavesZeros)
{
    const int x = 10, y = 10;
    const std::vector<int32_t> v = sampleValues(x * y, 4);
    const std::string packed = pcktest::encode(v, x, false, {3});
    const std::string bytes = pcktest::idLine(x, y) + packed.substr(0, packed.size() / 2);
    testing::internal::CaptureStderr();
    const std::vector<int32_t> got = decode32(bytes, x * y + 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: packed image data end after"), std::string::npos) << err;
    size_t decoded = 0;
    while (decoded < v.size() && got[decoded] == v[decoded])
        ++decoded;
    EXPECT_GT(decoded, 10u);
    for (size_t i = decoded; i < got.size(); ++i)
        if (got[i] != 0) {
            ADD_FAILURE() << "cell " << i << " not zero after the stream ended";
            break;
        }
}

TEST(PackedStream, FewerPixelsThanBufferLeavesZeros)
{
    const std::vector<int32_t> v = {5, 6, 7, 8};
    const std::string bytes = pcktest::idLine(2, 2) + pcktest::encode(v, 2, false);
    EXPECT_EQ(decode32(bytes, 7), (std::vector<int32_t>{5, 6, 7, 8, 0, 0, 0}));
}

TEST(PackedStream, OversizeLineDecodesNothing)
{
    const std::vector<int32_t> v(16, 3);
    const std::string bytes = pcktest::idLine(4, 4) + pcktest::encode(v, 4, false);
    int status = 0;
    testing::internal::CaptureStderr();
    const std::vector<int32_t> got = decode32(bytes, 15, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(got, std::vector<int32_t>(15, 0x5A5A5A5A));
    EXPECT_NE(err.find("ERROR: packed image of 4 x 4 pixels"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    const std::vector<int16_t> got16 = decode16(bytes, 15, &status);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(got16, std::vector<int16_t>(15, 0x5A5A));
}

TEST(PackedStream, IdentificationLineForms)
{
    const std::vector<int32_t> v = {1, -2, 3, -4, 5, -6};
    const std::string packed = pcktest::encode(v, 3, false);
    struct Case {
        const char* name;
        std::string bytes;
        bool decoded;
    };
    const Case cases[] = {
        {"plain", "KORB packed image, X: 0003, Y: 0002\n" + packed, true},
        {"leading blanks and trailing text", "   KORB packed image, X: 0003, Y: 0002 more\n" + packed, true},
        {"after other lines", "line one\n\nline three\nKORB packed image, X: 3, Y: 2\n" + packed, true},
        {"five-digit X", "KORB packed image, X: 12345, Y: 0002\n" + packed, false},
        {"no newline after the line", "KORB packed image, X: 0003, Y: 0002", false},
        {"other word", "CCXX packed image, X: 0003, Y: 0002\n" + packed, false},
        {"zero size", "KORB packed image, X: 0000, Y: 0002\n" + packed, false},
        {"negative size", "KORB packed image, X: -003, Y: -002\n" + packed, false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::vector<int32_t> got = decode32(c.bytes, 6, &status);
        EXPECT_EQ(status, 1) << c.name;
        if (c.decoded)
            EXPECT_EQ(got, v) << c.name;
        else
            EXPECT_EQ(got, std::vector<int32_t>(6, 0x5A5A5A5A)) << c.name << ": buffer must be untouched";
    }
}

TEST(PackedStream, NullStream)
{
    int16_t a[4];
    int32_t b[4];
    EXPECT_EQ(get_pck(nullptr, a, 4), 0);
    EXPECT_EQ(get_pck32(nullptr, b, 4), 0);
}

TEST(PackedStream, UnpackLongStopsAtCapacity)
{
    const int x = 8, y = 8;
    const std::vector<int32_t> v = sampleValues(x * y, 5);
    File f = openBytes("raw.bin", pcktest::encode(v, x, false, {4}));
    // Exactly 20 cells: the sanitizer build catches any write beyond them.
    std::unique_ptr<int32_t[]> out(new int32_t[20]);
    unpack_long(f.get(), x, y, out.get(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(out[i], v[static_cast<size_t>(i)]) << i;
}

}  // namespace

namespace {

// Random images through the test encoder and back through every entry point:
// shapes from one pixel to a few rows, every block size and width, values
// from flat areas to full-range jumps.
TEST(PackedStream, RandomRoundTrips)
{
    std::mt19937 rng(20261212);
    for (int round = 0; round < 300; ++round) {
        const int x = 1 + static_cast<int>(rng() % 40), y = 1 + static_cast<int>(rng() % 12);
        const bool sixteen = rng() % 2;
        std::vector<int32_t> v = sampleValues(static_cast<size_t>(x) * y, static_cast<unsigned>(rng()));
        if (sixteen)
            for (int32_t& e : v)
                e = static_cast<int16_t>(static_cast<uint16_t>(e));
        std::vector<int> exps;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
            exps.push_back(static_cast<int>(rng() % 8));
        const std::string bytes = pcktest::idLine(x, y) + pcktest::encode(v, x, sixteen, exps);
        const long cells = static_cast<long>(x) * y;
        const std::string what = std::to_string(x) + " x " + std::to_string(y) + (sixteen ? ", 16-bit" : ", 32-bit");

        std::vector<uint32_t> expectedFrame(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            expectedFrame[i] = sixteen ? static_cast<uint16_t>(v[i]) : static_cast<uint32_t>(v[i]);
        EXPECT_EQ(decodeFrame(bytes, 0, sixteen, cells), expectedFrame) << what;
        if (sixteen) {
            EXPECT_EQ(decode16(bytes, cells), std::vector<int16_t>(v.begin(), v.end())) << what;
        } else {
            EXPECT_EQ(decode32(bytes, cells), v) << what;
        }
        if (HasFailure())
            break;
    }
}

// Streams of some kilobytes cut at many places, near the end and far from
// it: every pixel decoded is right, at least every pixel whose bits are all
// there is decoded, and the cells after the last are zero.
TEST(PackedStream, LongStreamsCutAnywhere)
{
    const int x = 48, y = 40;
    const std::vector<int32_t> v = sampleValues(static_cast<size_t>(x) * y, 6);
    const std::string packed = pcktest::encode(v, x, false, {3});
    // Blocks of 8 pixels: the bytes of the first m pixels (m a multiple of 8)
    // are those of the first m values encoded alone.
    auto bytesFor = [&](size_t m) {
        return pcktest::encode(std::vector<int32_t>(v.begin(), v.begin() + static_cast<long>(m)), x, false, {3}).size();
    };
    ASSERT_GT(packed.size(), 4000u);
    for (size_t keep : {packed.size(), packed.size() - 1, packed.size() - 700, packed.size() - 1500,
                        packed.size() / 2, size_t(1030), size_t(3)}) {
        testing::internal::CaptureStderr();
        const std::vector<int32_t> got = decode32(pcktest::idLine(x, y) + packed.substr(0, keep), x * y);
        testing::internal::GetCapturedStderr();
        size_t whole = 0;
        while (whole + 8 <= v.size() && bytesFor(whole + 8) <= keep)
            whole += 8;
        size_t decoded = 0;
        while (decoded < v.size() && got[decoded] == v[decoded])
            ++decoded;
        EXPECT_GE(decoded, whole) << "kept " << keep;
        for (size_t i = decoded; i < got.size(); ++i)
            if (got[i] != 0) {
                ADD_FAILURE() << "kept " << keep << ": cell " << i << " neither right nor zero";
                break;
            }
    }
}

// The frame entry starts its scan at the given byte and leaves no cell
// undefined: zeros where nothing was decoded, also when no image is found
// or the image does not fit.
TEST(PackedStream, FrameStartAndUndecodedCells)
{
    const std::vector<int32_t> decoy = {9, 9, 9, 9};
    const std::vector<int32_t> v = {70000, -1, 40000, 3};
    const std::string first = pcktest::idLine(2, 2) + pcktest::encode(decoy, 2, false);
    const std::string bytes = first + "\n" + pcktest::idLine(2, 2) + pcktest::encode(v, 2, false);
    int status = 0;
    EXPECT_EQ(decodeFrame(bytes, static_cast<long>(first.size()), false, 6, &status),
              (std::vector<uint32_t>{70000, 0xFFFFFFFFu, 40000, 3, 0, 0}));
    EXPECT_EQ(status, 1);
    const std::string bytes16 = first + "\n" + pcktest::idLine(2, 2) + pcktest::encode(v, 2, true);
    EXPECT_EQ(decodeFrame(bytes16, static_cast<long>(first.size()), true, 4),
              (std::vector<uint32_t>{70000 & 0xFFFF, 0xFFFF, 40000, 3}));
    EXPECT_EQ(decodeFrame(bytes, 0, false, 4), (std::vector<uint32_t>{9, 9, 9, 9}));

    EXPECT_EQ(decodeFrame(bytes, static_cast<long>(bytes.size()), false, 3, &status), std::vector<uint32_t>(3, 0));
    EXPECT_EQ(status, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decodeFrame(bytes, 0, true, 3, &status), std::vector<uint32_t>(3, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);

    std::string cut = pcktest::idLine(2, 2) + pcktest::encode(v, 2, false, {0});
    cut.resize(cut.size() - 5);
    testing::internal::CaptureStderr();
    const std::vector<uint32_t> got = decodeFrame(cut, 0, false, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got[0], 70000u);
    EXPECT_EQ(got[3], 0u);
}

}  // namespace
