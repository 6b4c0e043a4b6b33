// d*TREK-style R-AXIS and Saturn readers: summary, key handling, pixels and
// broken headers.
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using TA = QX::TarvexTestAccess;

// A keyword-header file of either family, 4 x 3 pixels by default.
class DtrekFile {
public:
    // The default file is the shared ADSC writer's 1024-byte header, minus the listed ADSC keys,
    // plus key=value lines; the prefix is CCD_ for Saturn and RX_ for R-AXIS, and the date key
    // also differs between the two families.
    explicit DtrekFile(bool saturn) : saturn(saturn)
    {
        const std::string p = saturn ? "CCD_" : "RX_";
        fixture.headerBytes = 1024;
        // With these dropped, distance, beam, wavelength, serial and date can only come from the
        // family's own keys below: distance 100 is the last GONIO_VALUES entry, and the pixel size
        // 0.1 mm is DETECTOR_SIZE 0.4 over the 4 pixels of a row.
        fixture.omitKeys = {"PIXEL_SIZE", "TIME", "DISTANCE", "OSC_RANGE", "OSC_START", "TWOTHETA",
                         "WAVELENGTH", "BEAM_CENTER_X", "BEAM_CENTER_Y", "DETECTOR_SN", "DATE"};
        lines = {
            {p + "DETECTOR_DESCRIPTION", saturn ? "Saturn 92 CCD" : "RAXIS IV++ image plate"},
            {"SCAN_WAVELENGTH", "1.5418"},
            {p + "SPATIAL_BEAM_POSITION", "2.0 1.5"},
            {p + "DETECTOR_SIZE", "0.4 0.3"},
            {p + "GONIO_NAMES", "Omega Chi Phi 2Theta Distance"},
            {p + "GONIO_VALUES", "0.0 0.0 10.0 20.0 100.0"},
            {"ROTATION", "10.0 11.0 1.0 60.0"},
            {"ROTATION_AXIS_NAME", "Phi"},
            {p + "SERIAL_NUMBER", saturn ? "S0042" : "R123"},
            {saturn ? "DTREK_DATE_TIME" : "RX_CREATE_DATE", "2004-07-15 12:00"},
        };
    }

    // Sets a key (upper case as in the file), replacing an earlier line.
    void set(const std::string& key, const std::string& value)
    {
        // Removing first means a key is never written twice, and remove also lists it in omitKeys
        // so the ADSC writer drops its own copy; this is how keys such as SIZE1 or HEADER_BYTES,
        // which only that writer emits, get replaced.
        remove(key);
        lines.emplace_back(key, value);
    }
    void remove(const std::string& key)
    {
        fixture.omitKeys.push_back(key);  // the keys of the shared ADSC writer
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [&](const std::pair<std::string, std::string>& l) { return l.first == key; }),
                    lines.end());
    }

    // The fixture is copied, so writing several times from one DtrekFile does not pile up
    // extraLines; each line is written as KEY=value;.
    std::string write(const std::string& name)
    {
        qtest::AdscFixture s = fixture;
        for (const auto& l : lines)
            s.extraLines.push_back(l.first + "=" + l.second + ";");
        return qtest::writeFile(name, qtest::adscBytes(s));
    }

    bool saturn;
    qtest::AdscFixture fixture;
    std::vector<std::pair<std::string, std::string>> lines;
};

std::string summary(const char* type, const char* serial)
{
    return std::string("Image type : ") + type + "\n" +
           "Collection date : 2004-07-15 12:00\n"
           "Exposure time : 0.000000 s\n"
           "Detector S/N : " + serial + "\n" +
           "Wavelength : 1.541800 Ang\n"
           "Beam center : (0.200000 mm,0.150000 mm)\n"
           "Distance to detector : 100.000000 mm\n"
           "Image Size : (4 px, 3 px)\n"
           "Pixel Size : (0.100000 mm, 0.100000 mm)\n"
           "Oscillation (Phi) : 10.000000 -> 11.000000 deg\n"
           "Two Theta value: 20.000000 deg\n";
}

TEST(DtrekCommand, PrintsTheSummaryOfRaxisAndSaturnFiles)
{
    struct Case { bool saturn; std::string expected; };
    const Case cases[] = {
        {false, summary("RIGAKU RAXIS", "R123")},
        {true, summary("RIGAKU SATURN", "S0042")},
    };
    for (const Case& c : cases) {
        const std::string path = DtrekFile(c.saturn).write("summary.img");
        // Without options the tool prints only the header summary and exits 0.
        qtest::RunResult r = qtest::runQuorbin({path});
        EXPECT_EQ(r.status, 0) << c.saturn;
        EXPECT_EQ(r.out, c.expected) << c.saturn;

        // With -gain the same summary comes first, and the run is expected to end with status 1.
        r = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(r.status, 1) << c.saturn;
        EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected) << c.saturn;
    }
}

TEST(DtrekReader, PixelsAreRaw16BitWordsInTheStatedByteOrder)
{
    for (bool big : {false, true}) {
        DtrekFile f(true);
        f.fixture.bigEndian = big;
        // 258 has two different non-zero bytes, and 40000 and 65535 use the high bit, so a swap in
        // the wrong byte order or a sign mix-up would change these values.
        f.fixture.pixels = {1, 258, 65535, 0, 7, 8, 9, 10, 11, 12, 13, 40000};
        QX::Tarvex t;
        t.load(f.write("pixels.img").c_str());
        const uint32_t* p = t.getImage();
        for (size_t i = 0; i < f.fixture.pixels.size(); ++i)
            EXPECT_EQ(p[i], f.fixture.pixels[i]) << i << (big ? " big" : " little");
        EXPECT_EQ(TA::bigEndian(t), big ? 1 : 0);
        // The header size comes from the file's HEADER_BYTES, which matches fixture.headerBytes.
        EXPECT_EQ(TA::headerSize(t), 1024);
    }
}

// Each broken file must fail the -gain load with status 2 and the given message, yet the
// header-only summary still succeeds, so the pixel data and its size are checked only when pixels
// are read.
TEST(DtrekCommand, TruncatedOrEmptyImagesFailOnlyTheFullLoad)
{
    struct Case { const char* name; void (*change)(DtrekFile&); const char* message; };
    const Case cases[] = {
        {"pixel data truncated", [](DtrekFile& f) { f.fixture.truncatePixelsTo = 23; }, "error reading raw image"},
        {"header longer than the file", [](DtrekFile& f) { f.set("HEADER_BYTES", "100000"); },
         "error reading header"},
        {"no pixels per row", [](DtrekFile& f) { f.set("SIZE1", "0"); }, "bad size"},
    };
    for (bool saturn : {false, true}) {
        for (const Case& c : cases) {
            DtrekFile f(saturn);
            c.change(f);
            const std::string path = f.write("broken.img");
            qtest::RunResult full = qtest::runQuorbin({"-gain", path});
            EXPECT_EQ(full.status, 2) << c.name;
            EXPECT_EQ(full.out, std::string("Exception: ") + c.message + " \n") << c.name;
            qtest::RunResult header = qtest::runQuorbin({path});
            EXPECT_EQ(header.status, 0) << c.name;
        }
    }
}

// Each required key is removed in turn, and loadHeader must throw before width, wavelength or
// serial change from their initial values; only the format name is already set.
TEST(DtrekReader, AMissingRequiredKeyIsReportedBeforeAnyFieldIsWritten)
{
    for (bool saturn : {false, true}) {
        const std::string p = saturn ? "ccd_" : "rx_";
        const std::string required[] = {
            "header_bytes", "size1", "size2", "byte_order", "scan_wavelength",
            p + "spatial_beam_position", p + "detector_size", p + "gonio_values",
            p + "gonio_names", "rotation",
        };
        for (const std::string& key : required) {
            DtrekFile f(saturn);
            // Keys are written in upper case in the file, while the exception names them in lower
            // case.
            std::string upper = key;
            for (char& ch : upper)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            f.remove(upper);
            QX::Tarvex t;
            try {
                t.loadHeader(f.write("missing.img").c_str());
                ADD_FAILURE() << key << " missing was accepted";
            } catch (QX::TarvexException& e) {
                EXPECT_EQ(e.getMessage(), key + " not found in header");
            }
            EXPECT_EQ(t.getWidth(), 0) << key;
            EXPECT_EQ(t.getWavelength(), 0) << key;
            EXPECT_STREQ(t.getSerialNo(), "unknown") << key;
            EXPECT_STREQ(t.getFormat(), saturn ? "saturn" : "raxisd") << key;
        }
    }

    // The first missing key in check order is the one reported.
    DtrekFile f(false);
    // ROTATION is removed first, but size2 comes earlier in the check order, so size2 is the key
    // reported.
    f.remove("ROTATION");
    f.remove("SIZE2");
    qtest::RunResult r = qtest::runQuorbin({f.write("missing2.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: size2 not found in header \n");
}

// The distance and two-theta are taken from the GONIO_VALUES entry at the position of their name
// in GONIO_NAMES, with either case and the short spellings DIST and TWOTHETA accepted; a missing
// name, a missing value or text that is not a number leaves the earlier value in place.
TEST(DtrekReader, GoniometerValuesAreFoundByNamePosition)
{
    struct Case {
        const char* names;
        const char* values;
        float distance, twoTheta;  // 55 and 66 are the values before the load
    };
    const Case cases[] = {
        {"Omega Chi Phi 2Theta Distance", "0.0 0.0 10.0 20.0 100.0", 100, 20},
        {"OMEGA DIST TWOTHETA", "1  120.5 -7.5", 120.5f, -7.5f},
        {"distance dist 2theta twotheta", "1 2 3 4", 2, 4},      // the last match counts
        {"Omega Phi", "1 2", 55, 66},                            // no such names
        {"Omega Distance 2Theta", "1", 55, 66},                  // values list too short
        {"Distance 2Theta", "near 30", 55, 30},                  // not a number
        {"Distance2Theta", "1 2", 55, 66},
    };
    for (bool saturn : {false, true}) {
        for (const Case& c : cases) {
            DtrekFile f(saturn);
            const std::string p = saturn ? "CCD_" : "RX_";
            f.set(p + "GONIO_NAMES", c.names);
            f.set(p + "GONIO_VALUES", c.values);
            QX::Tarvex t;
            // Setting values before the load shows whether a case leaves them untouched.
            t.setDistance(55);
            t.setTwoTheta(66);
            t.loadHeader(f.write("gonio.img").c_str());
            EXPECT_EQ(t.getDistance(), c.distance) << c.names;
            EXPECT_EQ(t.getTwoTheta(), c.twoTheta) << c.names;
        }
    }
}

TEST(DtrekReader, OptionalKeysOfTheOtherFamilyAreNotUsed)
{
    // A Saturn file with only R-AXIS serial and date keys gets "N/A" for both, and an empty
    // oscillation axis when ROTATION_AXIS_NAME is absent.
    DtrekFile saturn(true);
    saturn.remove("CCD_SERIAL_NUMBER");
    saturn.set("RX_SERIAL_NUMBER", "R9");
    saturn.remove("DTREK_DATE_TIME");
    saturn.set("RX_CREATE_DATE", "2004-07-15");
    saturn.remove("ROTATION_AXIS_NAME");
    QX::Tarvex s;
    s.loadHeader(saturn.write("saturn.img").c_str());
    EXPECT_STREQ(s.getSerialNo(), "N/A");
    EXPECT_STREQ(s.getDate(), "N/A");
    EXPECT_STREQ(s.getOscAxis(), "");

    // The same holds the other way round: an R-AXIS file ignores the CCD_ serial and
    // DTREK_DATE_TIME keys.
    DtrekFile raxis(false);
    raxis.remove("RX_CREATE_DATE");
    raxis.set("DTREK_DATE_TIME", "2004-07-15");
    raxis.remove("RX_SERIAL_NUMBER");
    raxis.set("CCD_SERIAL_NUMBER", "S9");
    QX::Tarvex r;
    r.loadHeader(raxis.write("raxis.img").c_str());
    EXPECT_STREQ(r.getDate(), "N/A");
    EXPECT_STREQ(r.getSerialNo(), "N/A");
    // After a load that succeeds, the format reads "RIGAKU RAXIS", not the "raxisd" name seen
    // after a failed one.
    EXPECT_STREQ(r.getFormat(), "RIGAKU RAXIS");
}

TEST(DtrekReader, ByteOrderSizesAndUnits)
{
    // Only the exact lower-case value means big-endian.
    for (const char* order : {"BIG_ENDIAN", "big_endian ", "little_endian"}) {
        // Upper case, a trailing space and little_endian all leave the record little-endian.
        DtrekFile f(false);
        f.set("BYTE_ORDER", order);
        QX::Tarvex t;
        t.loadHeader(f.write("order.img").c_str());
        EXPECT_EQ(TA::bigEndian(t), 0) << order;
    }

    // A 3000 x 3000 detector of 300 mm with the beam in its middle.
    DtrekFile f(true);
    f.set("SIZE1", "3000");
    f.set("SIZE2", "3000");
    f.set("CCD_DETECTOR_SIZE", "300.0 300.0");
    f.set("CCD_SPATIAL_BEAM_POSITION", "1500.0 1500.0");
    QX::Tarvex t;
    t.loadHeader(f.write("units.img").c_str());
    // The pixel size is the detector size over the pixel count, 300 / 3000 = 0.1 mm, and the beam
    // is 1500 px x 0.1 = 150 mm.
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.1f);
    EXPECT_FLOAT_EQ(t.getPixelY(), 0.1f);
    EXPECT_FLOAT_EQ(t.getBeamX(), 150.0f);
    EXPECT_FLOAT_EQ(t.getBeamY(), 150.0f);
    // The oscillation start and end are the first two ROTATION values, 10 and 11; with TIME
    // omitted, the exposure stays 0.
    EXPECT_EQ(t.getOscStart(), 10.0f);
    EXPECT_EQ(t.getOscEnd(), 11.0f);
    EXPECT_EQ(t.getExposureTime(), 0.0f);

    // Zero pixels per row: no pixel size, and no division by zero.
    DtrekFile zero(true);
    // With SIZE1 at 0, the X pixel size and the X beam centre stay 0, while Y still gets 0.3 / 3 =
    // 0.1 mm.
    zero.set("SIZE1", "0");
    QX::Tarvex z;
    z.loadHeader(zero.write("zero.img").c_str());
    EXPECT_EQ(z.getPixelX(), 0.0f);
    EXPECT_EQ(z.getBeamX(), 0.0f);
    EXPECT_FLOAT_EQ(z.getPixelY(), 0.1f);
}

}  // namespace
