// SER reader: series written here in both versions and every element type,
// the .emi beside them, floats that are not counts, broken files through the
// command, and the real series.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Tarvex.h"
#include "formats.h"
#include "ser.h"
#include "testutil.h"

namespace {

// Returns the path only when it names an existing regular file. Otherwise it returns an empty
// string, which the sample test turns into a skip.
std::string newSamplePath(const std::string& relative)
{
    const std::string path = std::string(QUORBIN_NEW_SAMPLES) + "/" + relative;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

// Little-endian values appended to a byte string.
template <typename T>
void put(std::string& out, T value)
{
    char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Overwrites bytes already in out. The offset plus sizeof(T) must lie inside the string.
template <typename T>
void putAt(std::string& out, size_t offset, T value)
{
    memcpy(&out[offset], &value, sizeof(T));
}

// One 2-D element: its calibration, data type code and samples.
struct Element {
    // dataType uses the codes of putSample: 1..3 unsigned 8/16/32-bit, 4..6 signed, 7 float, 8
    // double. values should hold width * height samples; nothing here checks that.
    int width = 3;
    int height = 2;
    int16_t dataType = 6;  // int32
    std::vector<double> values;
    double offsetX = 0, deltaX = 1, offsetY = 0, deltaY = 1;
    int32_t elementX = 0, elementY = 0;
};

struct SerFixture {
    // 0x0220 makes serBytes write 64-bit offsets in the header and table; any other version gets
    // 32-bit ones.
    uint16_t version = 0x0220;
    // 0x4120 is the spectra type the broken-file test uses instead.
    uint32_t elementType = 0x4122;  // 2-D images
    std::vector<Element> elements;
    // Raises the total in the header and the table's row count without adding elements. The extra
    // rows hold offset 0.
    int32_t extraTotal = 0;  // table entries beyond the elements written
};

// Any code other than 1..7 is written as a double, so the codes 9 and 77 patched in later still
// leave eight-byte samples.
void putSample(std::string& out, int16_t type, double v)
{
    switch (type) {
    case 1: put<uint8_t>(out, static_cast<uint8_t>(v)); break;
    case 2: put<uint16_t>(out, static_cast<uint16_t>(v)); break;
    case 3: put<uint32_t>(out, static_cast<uint32_t>(v)); break;
    case 4: put<int8_t>(out, static_cast<int8_t>(v)); break;
    case 5: put<int16_t>(out, static_cast<int16_t>(v)); break;
    case 6: put<int32_t>(out, static_cast<int32_t>(v)); break;
    case 7: put<float>(out, static_cast<float>(v)); break;
    default: put<double>(out, v); break;
    }
}

// A series laid out as the acquisition program writes it: header, one
// dimension description, the elements with a time tag each, then the offset
// table (data offsets, then tag offsets).
std::string serBytes(const SerFixture& s)
{
    // With 32-bit offsets the header fields lie at bytes 0, 2, 4, 6, 10, 14, 18 and 22. These are
    // the offsets the detection and broken-file tests patch: signature, series id, version,
    // element type, tag type, total, valid count, table offset. The header ends at 26.
    const bool wide = s.version == 0x0220;
    const int32_t total = static_cast<int32_t>(s.elements.size()) + s.extraTotal;
    std::string out;
    put<uint16_t>(out, 0x4949);
    put<uint16_t>(out, 0x0197);
    put<uint16_t>(out, s.version);
    put<uint32_t>(out, s.elementType);
    put<uint32_t>(out, 0x4152);  // time tags
    put<int32_t>(out, total);
    put<int32_t>(out, static_cast<int32_t>(s.elements.size()));
    // Remembered so the table offset, known only after the elements are written, can be patched in
    // at the end.
    const size_t tableField = out.size();
    if (wide)
        put<int64_t>(out, 0);
    else
        put<int32_t>(out, 0);
    // The dimension description takes 42 bytes: count, size, two doubles, calibration element, the
    // length-prefixed "Number" and an empty units string. With the 26-byte header the first
    // element starts at byte 68.
    put<int32_t>(out, 1);  // one dimension: the element number
    put<int32_t>(out, total);
    put<double>(out, 0);
    put<double>(out, 1);
    put<int32_t>(out, 0);
    put<int32_t>(out, 6);
    out += "Number";
    put<int32_t>(out, 0);
    std::vector<int64_t> data, tags;
    for (const Element& e : s.elements) {
        // Within an element, dataType sits at +40, width at +42, height at +46 and the samples
        // from +50, after the 40 bytes of calibration.
        data.push_back(static_cast<int64_t>(out.size()));
        put<double>(out, e.offsetX);
        put<double>(out, e.deltaX);
        put<int32_t>(out, e.elementX);
        put<double>(out, e.offsetY);
        put<double>(out, e.deltaY);
        put<int32_t>(out, e.elementY);
        put<int16_t>(out, e.dataType);
        put<int32_t>(out, e.width);
        put<int32_t>(out, e.height);
        for (double v : e.values)
            putSample(out, e.dataType, v);
        tags.push_back(static_cast<int64_t>(out.size()));
        put<int16_t>(out, 0x4152);
        put<int32_t>(out, 1456161514);
    }
    const int64_t table = static_cast<int64_t>(out.size());
    // All data offsets come first, then all tag offsets, each list padded to total rows with
    // zeros. With three 32-bit elements the table is the last 24 bytes of the file.
    for (const std::vector<int64_t>* list : {&data, &tags})
        for (int32_t i = 0; i < total; ++i) {
            const int64_t v = i < static_cast<int32_t>(list->size()) ? (*list)[static_cast<size_t>(i)] : 0;
            if (wide)
                put<int64_t>(out, v);
            else
                put<int32_t>(out, static_cast<int32_t>(v));
        }
    if (wide)
        putAt<int64_t>(out, tableField, table);
    else
        putAt<int32_t>(out, tableField, static_cast<int32_t>(table));
    return out;
}

// Three 3 x 2 elements: the values, the values reversed, the values again.
SerFixture series(uint16_t version, int16_t type, const std::vector<double>& values)
{
    SerFixture s;
    s.version = version;
    for (int k = 0; k < 3; ++k) {
        Element e;
        e.dataType = type;
        e.values = values;
        if (k == 1)
            std::reverse(e.values.begin(), e.values.end());
        s.elements.push_back(e);
    }
    return s;
}

// A fragment of .emi: binary bytes around the XML the values are read from.
std::string emiText(const std::string& voltage, const std::string& cameraLength, const std::string& unit)
{
    // Non-text bytes on both sides, so the parser must find the XML inside binary data.
    std::string text("\x00\x01junk\xff", 7);
    // A "High tension" entry of 999 kV sits beside AcceleratingVoltage. Since the expected volts
    // are the AcceleratingVoltage value, the voltage comes from that element and not from the
    // labelled entry.
    text += "<ObjectInfo><ExperimentalConditions><MicroscopeConditions><AcceleratingVoltage>" + voltage +
            "</AcceleratingVoltage></MicroscopeConditions></ExperimentalConditions><ExperimentalDescription><Root>"
            "<Data><Label>High tension</Label><Value>999</Value><Unit>kV</Unit></Data>"
            "<Data><Label>Camera length</Label><Value>" +
            cameraLength + "</Value><Unit>" + unit +
            "</Unit></Data></Root></ExperimentalDescription>"
            "<AcquireDate>Tue Mar 01 09:00:00 2022</AcquireDate><AcquireInfo><Binning>2</Binning></AcquireInfo>"
            "</ObjectInfo>";
    text += std::string("\x00\x02", 2);
    return text;
}

// Each 32-bit cell is reinterpreted as int32, so signed element types compare as their negative
// values.
std::vector<int64_t> signedCells(QX::Tarvex& t)
{
    std::vector<int64_t> out;
    for (uint32_t c : qtest::cellsOf(t))
        out.push_back(static_cast<int32_t>(c));
    return out;
}

std::vector<int64_t> unsignedCells(QX::Tarvex& t)
{
    std::vector<int64_t> out;
    for (uint32_t c : qtest::cellsOf(t))
        out.push_back(c);
    return out;
}

TEST(SerReader, VersionsAndElementTypes)
{
    struct Case {
        const char* name;
        uint16_t version;
        int16_t type;
        std::vector<double> values;  // six
        bool unsignedCells;
    };
    // The float cases stay exactly representable: 16777216 is 2^24, the largest integer run a
    // float holds exactly, and 2147483520 is the largest float below 2^31. The uint32 case reads
    // back up to 4294967295 through unsignedCells.
    const std::vector<Case> cases = {
        {"uint8", 0x0210, 1, {0, 1, 2, 128, 254, 255}, true},
        {"uint16", 0x0220, 2, {0, 1, 2, 1000, 65534, 65535}, true},
        {"uint32", 0x0210, 3, {0, 1, 65536, 2147483648.0, 4000000000.0, 4294967295.0}, true},
        {"int8", 0x0220, 4, {-128, -1, 0, 1, 100, 127}, false},
        {"int16", 0x0210, 5, {-32768, -351, 0, 1, 1317, 32767}, false},
        {"int32", 0x0220, 6, {-2147483648.0, -351, 0, 1, 1317, 2147483647}, false},
        {"float32", 0x0210, 7, {-2147483648.0, -7, 0, 1, 16777216, 2147483520}, false},
        {"float64", 0x0220, 8, {-2147483648.0, -7, 0, 1, 16777217, 2147483647}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.version == 0x0210 ? " 0x0210" : " 0x0220"));
        const std::string path = qtest::writeFile(std::string(c.name) + "_1.ser", serBytes(series(c.version, c.type, c.values)));
        std::vector<int64_t> expected(c.values.begin(), c.values.end());
        QX::Tarvex t;
        // One record reloads each frame, so frame 1 must replace frame 0's pixels entirely.
        for (int frame = 0; frame < 3; ++frame) {
            t.load(path.c_str(), frame);
            EXPECT_STREQ(t.getFormat(), "SER");
            EXPECT_EQ(t.frameCount(), 3);
            EXPECT_EQ(t.getWidth(), 3);
            EXPECT_EQ(t.getHeight(), 2);
            std::vector<int64_t> want = expected;
            if (frame == 1)
                std::reverse(want.begin(), want.end());
            EXPECT_EQ(c.unsignedCells ? unsignedCells(t) : signedCells(t), want) << "frame " << frame;
        }
        // Index 3 is one past the last of the three frames. The message gives the count and the
        // path.
        EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str(), 3); }),
                  "frame 3 out of range (3 frames): " + path);
    }
}

// The frames are the elements written, not the table's room for more.
TEST(SerReader, ValidElementsOnly)
{
    SerFixture s = series(0x0210, 5, {1, 2, 3, 4, 5, 6});
    // The header's total becomes 7 while the valid count stays 3. frameCount follows the valid
    // count.
    s.extraTotal = 4;
    const std::string path = qtest::writeFile("room_1.ser", serBytes(s));
    QX::Tarvex t;
    t.loadHeader(path.c_str());
    EXPECT_EQ(t.frameCount(), 3);
    EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 3); }), "frame 3 out of range (3 frames): " + path);
}

TEST(SerReader, FloatsThatAreNotCounts)
{
    struct Case {
        const char* name;
        int16_t type;
        double bad;
    };
    const Case cases[] = {
        {"fraction32", 7, 0.5}, {"nan32", 7, NAN}, {"inf64", 8, -INFINITY}, {"large64", 8, 2147483648.0},
        {"fraction64", 8, 1e-300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerFixture s = series(0x0220, c.type, {1, 2, 3, 4, 5, 6});
        // Only element 1 gets the bad value. A full load of frame 1 throws, while a header-only
        // load of it and a full load of frame 0 do not, so the check runs on the loaded frame's
        // samples. 2147483648 is one past the int32 maximum.
        s.elements[1].values[4] = c.bad;
        const std::string path = qtest::writeFile(std::string(c.name) + ".ser", serBytes(s));
        QX::Tarvex t;
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 1); }),
                  std::string("pixel values are not whole counts (") + (c.type == 7 ? "float32" : "float64") +
                      "): " + path);
        EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str(), 1); }), "<nothing thrown>");
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 0); }), "<nothing thrown>");
    }
}

TEST(SerEmi, PathBesideTheSeries)
{
    // A trailing "_" plus digits is removed from the file name only, not from a directory. ".ser"
    // becomes ".emi", and a name without it just gains ".emi". "_a" and a bare "_" are kept, and a
    // dot in a directory is not taken for an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"dir/scan_1.ser", "dir/scan.emi"},   {"dir/scan_12.ser", "dir/scan.emi"}, {"dir/scan.ser", "dir/scan.emi"},
        {"dir/scan_a.ser", "dir/scan_a.emi"}, {"dir_1/scan.ser", "dir_1/scan.emi"}, {"scan_", "scan_.emi"},
        {"a.b/scan_2", "a.b/scan.emi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QX::emiPathFor(c.first), c.second) << c.first;
}

TEST(SerEmi, Values)
{
    struct Case {
        const char* what;
        std::string text;
        double volts, metres;
        int binning;
        const char* date;
    };
    // Blanks around the voltage are accepted, but "2e5x" gives 0. "mm" scales 250 to 0.25 m and an
    // unknown unit gives 0. Without ObjectInfo nothing is read. The cut at 150 characters falls
    // after the voltage's closing tag, before the camera length, binning and date.
    const std::vector<Case> cases = {
        {"metres", emiText("200000", "1.100", "m"), 200000, 1.1, 2, "Tue Mar 01 09:00:00 2022"},
        {"millimetres", emiText(" 300000 ", "250", "mm"), 300000, 0.25, 2, "Tue Mar 01 09:00:00 2022"},
        {"unknown unit, bad voltage", emiText("2e5x", "1.1", "furlong"), 0, 0, 2, "Tue Mar 01 09:00:00 2022"},
        {"no XML", std::string("\x00\x01\x02", 3) + "<AcceleratingVoltage>200000</AcceleratingVoltage>", 0, 0, 0, ""},
        {"cut in the middle", emiText("200000", "1.1", "m").substr(0, 150), 200000, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QX::EmiValues v;
        QX::parseEmi(c.text, v);
        EXPECT_DOUBLE_EQ(v.acceleratingVolts, c.volts);
        EXPECT_DOUBLE_EQ(v.cameraLengthMetres, c.metres);
        EXPECT_EQ(v.binning, c.binning);
        EXPECT_EQ(v.acquireDate, c.date);
    }
}

// The .emi's voltage and camera length, and the element's reciprocal
// calibration: its step times wavelength and camera length is the pixel
// size, its zero the direct beam.
TEST(SerReader, MicroscopeValuesFromTheEmi)
{
    SerFixture s = series(0x0220, 6, {1, 2, 3, 4, 5, 6});
    for (Element& e : s.elements) {
        // The pixel position of zero is -offset / delta: 1.5 in x and 1 in y.
        e.deltaX = e.deltaY = 4e7;  // 1/m per pixel
        e.offsetX = -1.5 * 4e7;     // zero at pixel 1.5
        e.offsetY = -4e7;           // zero at pixel 1
    }
    const std::string dir = qtest::scratchDir() + "/emi";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/run_1.ser";
    qtest::writeFile("emi/run_1.ser", serBytes(s));

    QX::Tarvex t;
    // Without the .emi there is no wavelength, so the calibration cannot turn into millimetres and
    // the values stay 0.
    t.loadHeader(path.c_str());  // no .emi yet
    EXPECT_EQ(t.getWavelength(), 0);
    EXPECT_EQ(t.getDistance(), 0);
    EXPECT_EQ(t.getPixelX(), 0);
    EXPECT_STREQ(t.getDate(), "");

    qtest::writeFile("emi/run.emi", emiText("200000", "1.100", "m"));
    t.loadHeader(path.c_str());
    EXPECT_NEAR(t.getWavelength(), 0.025079, 1e-6);
    EXPECT_FLOAT_EQ(t.getDistance(), 1100);
    // 4e7 per metre times the 0.025079 Å wavelength in metres times 1100 mm gives about 0.11035 mm
    // per pixel. The beam centre is 1.5 and 1 times that.
    const double pixel = 4e7 * 0.025079e-10 * 1100;  // mm
    EXPECT_NEAR(t.getPixelX(), pixel, 1e-5);
    EXPECT_NEAR(t.getPixelY(), pixel, 1e-5);
    EXPECT_NEAR(t.getBeamX(), 1.5 * pixel, 1e-5);
    EXPECT_NEAR(t.getBeamY(), 1.0 * pixel, 1e-5);
    EXPECT_STREQ(t.getDate(), "Tue Mar 01 09:00:00 2022");

    // An .emi that cannot be read as a file leaves the values unset.
    const std::string other = dir + "/dir_1.ser";
    qtest::writeFile("emi/dir_1.ser", serBytes(s));
    // A directory named dir.emi: the path emiPathFor gives exists but cannot be read as a file.
    // The same record then shows 0 again, not the previous load's values.
    mkdir((dir + "/dir.emi").c_str(), 0755);
    t.loadHeader(other.c_str());
    EXPECT_EQ(t.getWavelength(), 0);
    EXPECT_EQ(t.getPixelX(), 0);
}

// Broken series give one line and exit status 2, header-only or not.
TEST(SerCommand, BrokenFiles)
{
    const std::string good = serBytes(series(0x0210, 6, {1, 2, 3, 4, 5, 6}));
    const std::string wide = serBytes(series(0x0220, 6, {1, 2, 3, 4, 5, 6}));
    // 68 bytes: the 26-byte header with 32-bit offsets plus the 42-byte dimension description.
    const size_t firstElement = 26 + 4 + 4 + 8 + 8 + 4 + 4 + 6 + 4;
    // The three data offsets and three tag offsets take 24 bytes, so this is the first table
    // entry, element 0's data offset.
    const size_t table = good.size() - 6 * 4;
    // Takes bytes by value, so each case patches its own copy of good or wide.
    auto with = [](std::string bytes, size_t offset, auto value) {
        putAt(bytes, offset, value);
        return bytes;
    };
    SerFixture spectra = series(0x0210, 6, {1, 2, 3, 4, 5, 6});
    spectra.elementType = 0x4120;
    SerFixture none;
    none.version = 0x0210;
    none.extraTotal = 2;
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // before ": <path>"
    };
    // An offset of 1 << 30, or of 1 << 40 in the wide form, puts the table past the end. Dropping
    // the last byte leaves the table incomplete. A width of INT32_MAX cannot fit: 2147483647 x 2
    // four-byte samples far exceed the file. The none fixture has a total of 2 but no valid
    // elements.
    const std::vector<Case> cases = {
        {"table-outside.ser", with(good, 22, int32_t(1 << 30)), "SER offset table runs past the end of the file"},
        {"table-cut.ser", good.substr(0, good.size() - 1), "SER offset table runs past the end of the file"},
        {"wide-table-outside.ser", with(wide, 22, int64_t(1) << 40), "SER offset table runs past the end of the file"},
        {"element-outside.ser", with(good, table, int32_t(good.size() - 10)), "SER element 0 lies outside the file"},
        {"element-negative.ser", with(good, table, int32_t(-8)), "SER element 0 lies outside the file"},
        {"absurd-width.ser", with(good, firstElement + 42, int32_t(INT32_MAX)),
         "SER file cut short: element 0 of 2147483647 x 2 int32 does not fit in the file"},
        {"negative-height.ser", with(good, firstElement + 46, int32_t(-2)), "SER element of 3 x -2 pixels"},
        {"complex.ser", with(good, firstElement + 40, int16_t(9)), "SER data type 9 (complex) holds no counts"},
        {"unknown-type.ser", with(good, firstElement + 40, int16_t(77)), "SER data type 77 unknown"},
        {"spectra.ser", serBytes(spectra), "SER series of spectra, not images"},
        {"no-elements.ser", serBytes(none), "SER series holds no elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = qtest::writeFile(c.name, c.bytes);
        // The header-only run and the -gain run must fail alike, so every one of these checks runs
        // when the header is loaded.
        for (const std::vector<std::string>& args : {std::vector<std::string>{path}, {"-gain", path}}) {
            const qtest::RunResult r = qtest::runQuorbin(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "Exception: " + c.message + ": " + path + " \n");
        }
    }
}

// A SER file starts with the MAR CCD's "II": the signature stays "mar", and
// only a real series header makes it a SER file.
TEST(SerDetection, StrictHeaderTest)
{
    const std::string good = serBytes(series(0x0210, 6, {1, 2, 3, 4, 5, 6}));
    const std::string path = qtest::writeFile("detect_1.ser", good);
    // guessFormat only sees the leading "II" it shares with MAR CCD files; the probe-based choice
    // below applies the full header test.
    EXPECT_EQ(QX::guessFormat(path), "mar");
    auto keywordOf = [](const std::string& name, const std::string& bytes) {
        QX::Probe probe;
        if (!QX::readProbe(qtest::writeFile(name, bytes), probe))
            return std::string("<unreadable>");
        const QX::Format* row = QX::chooseFormat(probe);
        return row ? row->keyword : std::string("<none>");
    };
    EXPECT_EQ(keywordOf("good.ser", good), "ser");
    auto with = [&](size_t offset, uint32_t value, size_t bytes) {
        std::string data = good;
        memcpy(&data[offset], &value, bytes);
        return data;
    };
    // Each near miss changes one header field by the 26-byte layout. The valid count 4 exceeds the
    // total of 3, the table offset 8 points into the header, and 20 bytes do not hold the whole
    // header.
    const std::vector<std::pair<const char*, std::string>> nearMisses = {
        {"series-id.ser", with(2, 0x0198, 2)},  {"version.ser", with(4, 0x0230, 2)},
        {"element-type.ser", with(6, 0x4121, 4)}, {"tag-type.ser", with(10, 0x4150, 4)},
        {"valid-over-total.ser", with(18, 4, 4)}, {"table-in-header.ser", with(22, 8, 4)},
        {"short.ser", good.substr(0, 20)},
    };
    for (const auto& c : nearMisses)
        EXPECT_NE(keywordOf(c.first, c.second), "ser") << c.first;
}

TEST(SerSamples, DiffractionPreview)
{
    const std::string path = newSamplePath("ser/128x128x5-diffraction_preview_1.ser");
    if (path.empty())
        GTEST_SKIP() << "new samples not present";
    // Frame sums of an independent reader; the values are signed.
    const int64_t sums[] = {1755276, 1779535, 1813554, 2193875, 1874086};
    QX::Tarvex t;
    for (int frame = 0; frame < 5; ++frame) {
        t.load(path.c_str(), frame);
        ASSERT_EQ(t.frameCount(), 5);
        ASSERT_EQ(t.getWidth(), 128);
        ASSERT_EQ(t.getHeight(), 128);
        int64_t sum = 0, lowest = 0;
        for (int64_t v : signedCells(t)) {
            sum += v;
            lowest = std::min(lowest, v);
        }
        EXPECT_EQ(sum, sums[frame]) << "frame " << frame;
        EXPECT_LT(lowest, 0);
    }
    // The .emi beside it: 200 kV, camera length 1.100 m, the date; the
    // calibration puts the direct beam at pixel 64.
    EXPECT_NEAR(t.getWavelength(), 0.02508, 1e-5);
    EXPECT_FLOAT_EQ(t.getDistance(), 1100);
    EXPECT_STREQ(t.getDate(), "Mon Feb 22 18:18:34 2016");
    EXPECT_NEAR(t.getPixelX(), 0.11715, 1e-5);
    EXPECT_NEAR(t.getBeamX() / t.getPixelX(), 64, 1e-3);
    EXPECT_NEAR(t.getBeamY() / t.getPixelY(), 64, 1e-3);
    QX::EmiValues emi;
    // The binning is not part of the record, so it is read from the .emi directly.
    ASSERT_TRUE(QX::readEmi(QX::emiPathFor(path), emi));
    EXPECT_EQ(emi.binning, 8);

    const qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    // SER gives no exposure or oscillation axis, so those lines print 0 and an empty axis, and the
    // serial number keeps the record's default "unknown".
    EXPECT_EQ(r.out,
              "Image type : SER\n"
              "Collection date : Mon Feb 22 18:18:34 2016\n"
              "Exposure time : 0.000000 s\n"
              "Detector S/N : unknown\n"
              "Wavelength : 0.025079 Ang\n"
              "Beam center : (7.497406 mm,7.497406 mm)\n"
              "Distance to detector : 1100.000000 mm\n"
              "Image Size : (128 px, 128 px)\n"
              "Pixel Size : (0.117147 mm, 0.117147 mm)\n"
              "Oscillation () : 0.000000 -> 0.000000 deg\n"
              "Two Theta value: 0.000000 deg\n");
}

}  // namespace
