// HDF5 / NeXus reader: master and data files and other writers' layouts
// written by h5py (through tests/hdf5/write_nexus_cases.py), pixels compared
// with h5py's reading of the same files, and the real master and module
// files of the sample folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "RecordFields.h"
#include "testutil.h"

namespace {

const char* const kPython = "/usr/bin/python3";

// Module files of a detector made of several modules, one file per module,
// beside the older samples.
const std::string kModuleDir = std::string(QUORBIN_SAMPLES) + "/../new-samples/hdf5/lambda";
const char* const kModuleFiles[] = {"testasapo1_1009_00002_m1_part00000", "testasapo1_1009_00002_m2_part00000"};

// The written cases, once per test program.
const std::string& casesDir()
{
    static const std::string dir = [] {
        const std::string out = qtest::scratchDir() + "/nexus";
        const std::string real = qtest::samplePath("hdf5/eiger-testdata");
        const std::string command = std::string(kPython) + " " + QUORBIN_SOURCE_DIR +
                                    "/tests/hdf5/write_nexus_cases.py " + out + " '" + real + "' '" + kModuleDir +
                                    "' >&2";
        return std::system(command.c_str()) == 0 ? out : std::string();
    }();
    return dir;
}

class Nexus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kPython, X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 with h5py";
        ASSERT_FALSE(casesDir().empty()) << "writing the HDF5 cases failed";
    }
    static std::string file(const std::string& name) { return casesDir() + "/" + name; }
};

std::vector<uint32_t> referenceFrame(const std::string& path)
{
    const std::string bytes = qtest::slurp(path);
    std::vector<uint32_t> cells(bytes.size() / 4);
    memcpy(cells.data(), bytes.data(), cells.size() * 4);
    return cells;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST_F(Nexus, DetectedBySignatureAtStartOrAfterUserBlock)
{
    EXPECT_EQ(QX::guessFormat(file("series.h5")), "nexus");
    EXPECT_EQ(QX::guessFormat(file("userblock.h5")), "nexus");
    EXPECT_EQ(QX::guessFormat(file("truncated.h5")), "nexus");
    // The signature after 512 bytes does not take a file another signature claims.
    const std::string signature("\x89HDF\r\n\x1a\n", 8);
    std::string adsc = "{\nHEADER_BYTES=512;\n}" + std::string(512 - 20, ' ') + signature + std::string(64, '\0');
    EXPECT_EQ(QX::guessFormat(qtest::writeFile("adsc_with_signature.img", adsc)), "adsc");
    EXPECT_EQ(QX::guessFormat(qtest::writeFile("half_signature.h5", signature.substr(0, 5) + "xyz")), "unknown");
    EXPECT_EQ(QX::guessFormat(qtest::writeFile("signature_at_100.h5", std::string(100, 'x') + signature +
                                                                          std::string(2048, 'x'))),
              "unknown");
}

TEST_F(Nexus, HeaderFieldsInTheRecordsUnits)
{
    struct Case {
        const char* file;
        int frame;
        float wavelength, distance, beamX, beamY, pixelX, pixelY, exposure, oscStart, oscEnd, twoTheta;
        int width, height, frames;
        const char* axis;
        const char* serial;
        const char* date;
    };
    const Case cases[] = {
        // Links to data files, firmware-style fields in m and s, float32.
        {"series.h5", 0, 0.9801122f, 134.255f, 160.5f * 0.075f, 150.25f * 0.075f, 0.075f, 0.075f, 0.00499f, 10.0f,
         10.5f, 12.5f, 257, 300, 4, "omega", "E-18-0102", "2016-12-16T07:06:17.852051"},
        // The frame chooses the oscillation range of a sweep of one position.
        {"series.h5", 3, 0.9801122f, 134.255f, 12.0375f, 11.26875f, 0.075f, 0.075f, 0.00499f, 11.5f, 12.0f, 12.5f,
         257, 300, 4, "omega", "E-18-0102", "2016-12-16T07:06:17.852051"},
        // Monochromator wavelength in nm, "distance" in mm as shape (1,),
        // frame_time in ms, variable-length strings, omega per frame.
        {"vds.h5", 2, 0.976f, 391.25f, 48 * 0.172f, 32 * 0.172f, 0.172f, 0.172f, 0.1f, 174.5f, 174.75f, 0, 96, 64, 5,
         "omega", "PX-7", "2024-07-24T10:09:13Z"},
        // Photon energy only; size from the data; nothing else: initial values.
        {"inline.h5", 0, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 40, 3, "", "unknown", ""},
        {"userblock.h5", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 10, 1, "", "unknown", ""},
        // NXdata default: pixel size in spelled-out micrometres, count time in
        // milliseconds, photon energy of the beam, NXdetector serial_number,
        // the root's file_time as the date; three frames of the NXdata's stack.
        {"nxdefault.h5", 0, 1.0f, 200.0f, 0, 0, 0.075f, 0.075f, 0.25f, 0, 0, 0, 20, 12, 3, "", "NX-11",
         "2021-03-04T05:06:07"},
        // Beam centre without units in pixels; with units in any length.
        {"unitless_mm.h5", 0, 0, 513.8f, 1.72f, 3.44f, 0.172f, 0.172f, 0, 0, 0, 0, 18, 30, 1, "", "unknown", ""},
        {"unitless_m.h5", 0, 0, 513.8f, 1.72f, 1.72f, 0.172f, 0.172f, 0, 0, 0, 0, 22, 14, 4, "", "unknown", ""},
    };
    for (const Case& c : cases) {
        QX::Tarvex t;
        t.setFrameIndex(c.frame);
        t.loadHeader(file(c.file).c_str());
        SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(c.frame));
        EXPECT_STREQ(t.getFormat(), "NEXUS");
        EXPECT_NEAR(t.getWavelength(), c.wavelength, 1e-5);
        EXPECT_NEAR(t.getDistance(), c.distance, 1e-3);
        EXPECT_NEAR(t.getBeamX(), c.beamX, 1e-4);
        EXPECT_NEAR(t.getBeamY(), c.beamY, 1e-4);
        EXPECT_NEAR(t.getPixelX(), c.pixelX, 1e-6);
        EXPECT_NEAR(t.getPixelY(), c.pixelY, 1e-6);
        EXPECT_NEAR(t.getExposureTime(), c.exposure, 1e-7);
        EXPECT_NEAR(t.getOscStart(), c.oscStart, 1e-5);
        EXPECT_NEAR(t.getOscEnd(), c.oscEnd, 1e-5);
        EXPECT_NEAR(t.getTwoTheta(), c.twoTheta, 1e-5);
        EXPECT_EQ(t.getWidth(), c.width);
        EXPECT_EQ(t.getHeight(), c.height);
        EXPECT_EQ(t.frameCount(), c.frames);
        EXPECT_STREQ(t.getOscAxis(), c.axis);
        EXPECT_STREQ(t.getSerialNo(), c.serial);
        EXPECT_STREQ(t.getDate(), c.date);
        EXPECT_EQ(QX::TarvexTestAccess::pixels(t), nullptr) << "a header-only load read pixels";
    }
}

TEST_F(Nexus, EveryFrameMatchesH5py)
{
    // bitshuffle/LZ4 uint16 over two linked data files; LZ4 uint32 behind a
    // virtual dataset; deflate int32 with -1; a 2-D uint8 frame; two frames
    // per chunk through the library's pipeline; the real data files.
    // Other layouts: int8 deflate behind an NXdata default, 2-D int32 and
    // uint8/uint32 images in the detector group, int16 gzip in an NXdetector
    // group of another name.
    std::vector<std::string> names = {"series",    "vds",         "inline",     "userblock",  "pairchunk",
                                      "nxdefault", "unitless_mm", "unitless_m", "distance_mm", "distance_m"};
    for (const char* stem : {"eiger1_testmode10_2datafiles_4images_bslz4", "eiger1_testmode10_2datafiles_4images_lz4",
                             "eiger2_simread7_2datafiles_4images_bslz4",
                             "eiger2_simread7_2datafiles_4images_bslz4_uint32",
                             "eiger2_simread7_2datafiles_4images_bslz4_uint8",
                             "eiger2_simread7_2datafiles_4images_lz4"})
        if (exists(file(std::string("real_") + stem + ".h5")))
            names.push_back(std::string("real_") + stem);
    int compared = 0;
    for (const std::string& name : names)
        for (int frame = 0; exists(file(name + ".f" + std::to_string(frame) + ".u32")); ++frame) {
            QX::Tarvex t;
            t.setFrameIndex(frame);
            t.load(file(name + ".h5").c_str());
            const std::vector<uint32_t> expected = referenceFrame(file(name + ".f" + std::to_string(frame) + ".u32"));
            ASSERT_EQ(expected.size(), static_cast<size_t>(t.getWidth()) * t.getHeight()) << name << " " << frame;
            EXPECT_TRUE(qtest::cellsOf(t) == expected) << name << " frame " << frame;
            ++compared;
        }
    EXPECT_GE(compared, 25);
}

TEST_F(Nexus, LengthsWithoutUnitsAreJudgedPerDetectorGroup)
{
    struct Case {
        const char* file;
        float pixel, distance;
        const char* warning;  // the record's message, empty when nothing was assumed
    };
    const Case cases[] = {
        // A unit-less pixel of 0.172 cannot be metres: the group is in mm.
        {"unitless_mm.h5", 0.172f, 513.8f,
         "pixel_size_x_mm, pixel_size_y_mm, distance_mm: no units in the file, taken as mm"},
        // One of 0.000172 is metres, as NeXus says, and so is the distance.
        {"unitless_m.h5", 0.172f, 513.8f,
         "pixel_size_x_mm, pixel_size_y_mm, distance_mm: no units in the file, taken as m"},
        // No pixel size: the distance alone, metres below 10.
        {"distance_mm.h5", 0, 250.0f, "distance_mm: no units in the file, taken as mm"},
        {"distance_m.h5", 0, 250.0f, "distance_mm: no units in the file, taken as m"},
        // Units everywhere: nothing assumed.
        {"series.h5", 0.075f, 134.255f, ""},
        {"nxdefault.h5", 0.075f, 200.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QX::Tarvex t;
        t.load(file(c.file).c_str());
        EXPECT_NEAR(t.getPixelX(), c.pixel, 1e-6);
        EXPECT_NEAR(t.getPixelY(), c.pixel, 1e-6);
        EXPECT_NEAR(t.getDistance(), c.distance, 1e-3);
        EXPECT_EQ(t.getWarning(), *c.warning ? 1 : 0);
        EXPECT_STREQ(t.getMessage(), c.warning);
        // The dataset command and the Python header carry it as a field.
        const std::vector<QX::FieldValue> fields = QX::recordFields(t);
        EXPECT_STREQ(fields.back().info->key, "warning");
        EXPECT_EQ(fields.back().text, c.warning);
    }
    // A record read again starts without the warning of the file before.
    QX::Tarvex t;
    t.loadHeader(file("distance_m.h5").c_str());
    t.loadHeader(file("series.h5").c_str());
    EXPECT_EQ(t.getWarning(), 0);
    EXPECT_STREQ(t.getMessage(), "");
    // The command's summary stays the eleven lines.
    const qtest::RunResult r = qtest::runQuorbin({file("unitless_mm.h5")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qtest::lines(r.out).size(), 11u);
    EXPECT_EQ(r.out.find("no units"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

// Module files: one module's frames (int16, gzip, one chunk per frame, -1 in
// its gaps) at /entry/instrument/detector/data with little geometry.
TEST_F(Nexus, ModuleFilesFrameByFrame)
{
    if (access(kModuleDir.c_str(), R_OK) != 0)
        GTEST_SKIP() << "module sample folder absent";
    struct Sums {
        const char* serial;
        long long sums[10];  // of the frames' signed values, as h5py reads them
    };
    const Sums expected[] = {
        {"105F9", {6307581, 2266498, 3118426, 14890560, 2613241, 878052, 2865333, 4600026, 11525354, 1490120}},
        {"104I2", {190292, 46498, 599605, 43255, 597053, 45638, 599493, 44440, 595231, 45888}},
    };
    for (int m = 0; m < 2; ++m) {
        const std::string path = kModuleDir + "/" + kModuleFiles[m] + ".nxs";
        SCOPED_TRACE(path);
        QX::Tarvex t;  // one record, frame after frame, as a program stepping through the series
        int lowest = 0, highest = 0;
        for (int frame = 0; frame < 10; ++frame) {
            t.load(path.c_str(), frame);
            ASSERT_EQ(t.frameCount(), 10);
            ASSERT_EQ(t.getWidth(), 1554);
            ASSERT_EQ(t.getHeight(), 516);
            const std::vector<uint32_t> cells = qtest::cellsOf(t);
            const std::string reference =
                file(std::string("lambda_") + kModuleFiles[m] + ".f" + std::to_string(frame) + ".u32");
            EXPECT_TRUE(cells == referenceFrame(reference)) << "frame " << frame;
            long long sum = 0;
            for (uint32_t c : cells) {
                const int v = static_cast<int32_t>(c);
                sum += v;
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
            EXPECT_EQ(sum, expected[m].sums[frame]) << "frame " << frame;
        }
        if (m == 0) {
            EXPECT_EQ(lowest, -1);
            EXPECT_EQ(highest, 4095);
        }
        EXPECT_STREQ(t.getSerialNo(), expected[m].serial);
        EXPECT_EQ(t.getWarning(), 0);
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 10); }),
                  "frame 10 out of range (10 frames): " + path);
    }
    // What the files carry: 55 micrometre pixels, 100 ms, 12 keV, the file's time.
    const qtest::RunResult r = qtest::runQuorbin({kModuleDir + "/" + kModuleFiles[0] + ".nxs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Image type : NEXUS\n"
              "Collection date : 2020-10-09T15:25:32.224068+0200\n"
              "Exposure time : 0.100000 s\n"
              "Detector S/N : 105F9\n"
              "Wavelength : 1.033202 Ang\n"
              "Beam center : (0.000000 mm,0.000000 mm)\n"
              "Distance to detector : 0.000000 mm\n"
              "Image Size : (1554 px, 516 px)\n"
              "Pixel Size : (0.055000 mm, 0.055000 mm)\n"
              "Oscillation () : 0.000000 -> 0.000000 deg\n"
              "Two Theta value: 0.000000 deg\n");
}

TEST_F(Nexus, OtherThreadsPrintNoLibraryDiagnostics)
{
    // Probes of absent fields and of a damaged file fail inside the library,
    // which prints each failure on standard error in every thread that has
    // not switched that off. The library is opened here, in this thread.
    QX::Tarvex first;
    first.loadHeader(file("series.h5").c_str());
    testing::internal::CaptureStderr();
    std::thread worker([&] {
        for (const char* name : {"unitless_m.h5", "two_stacks.h5", "truncated.h5", "nodata.h5"}) {
            QX::Tarvex t;
            qtest::thrownMessage([&] { t.load(file(name).c_str()); });
        }
    });
    worker.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Nexus, BrokenAndIncompleteFiles)
{
    struct Case {
        const char* file;
        int frame;
        std::string message;
    };
    const Case cases[] = {
        {"missing.h5", 0, "HDF5 data file not found: " + file("missing_data_000001.h5")},
        {"nodata.h5", 0, "HDF5 image data not found: " + file("nodata.h5")},
        {"floatdata.h5", 0, "HDF5 pixel type not supported: " + file("floatdata.h5")},
        // Two integer stacks in the detector group: neither is taken.
        {"two_stacks.h5", 0,
         "HDF5 image data ambiguous (/entry/instrument/detector/frames_a, /entry/instrument/detector/frames_b): " +
             file("two_stacks.h5")},
        {"badchunk.h5", 0, "HDF5 compressed frame 0 does not decode: " + file("badchunk.h5")},
        {"truncated.h5", 0, "error opening HDF5 file: " + file("truncated.h5")},
        {"series.h5", 4, "frame 4 out of range (4 frames): " + file("series.h5")},
        {"series.h5", -1, "frame -1 out of range (4 frames): " + file("series.h5")},
        {"vds.h5", 5, "frame 5 out of range (5 frames): " + file("vds.h5")},
        // Refused by the record's size limit before any buffer or read.
        {"huge.h5", 0, "error allocating image"},
    };
    for (const Case& c : cases) {
        QX::Tarvex t;
        t.setFrameIndex(c.frame);
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(file(c.file).c_str()); }), c.message) << c.file;
        QX::Tarvex u;
        EXPECT_EQ(qtest::thrownMessage([&] { u.load(file(c.file).c_str(), c.frame); }), c.message) << c.file;
    }
    // A frame past the series is refused by a header-only load as by a full
    // one, rather than given an angle extrapolated from the sweep.
    for (const Case& c : cases) {
        if (std::string(c.message).find("out of range") == std::string::npos)
            continue;
        QX::Tarvex t;
        EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(file(c.file).c_str(), c.frame); }), c.message) << c.file;
    }
    // The header alone needs no data file.
    QX::Tarvex t;
    t.loadHeader(file("missing.h5").c_str());
    EXPECT_FLOAT_EQ(t.getWavelength(), 1.5f);
}

TEST_F(Nexus, CommandSummaryAndErrors)
{
    qtest::RunResult r = qtest::runQuorbin({file("series.h5")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Image type : NEXUS\n"
              "Collection date : 2016-12-16T07:06:17.852051\n"
              "Exposure time : 0.004990 s\n"
              "Detector S/N : E-18-0102\n"
              "Wavelength : 0.980112 Ang\n"
              "Beam center : (12.037500 mm,11.268750 mm)\n"
              "Distance to detector : 134.255005 mm\n"
              "Image Size : (257 px, 300 px)\n"
              "Pixel Size : (0.075000 mm, 0.075000 mm)\n"
              "Oscillation (omega) : 10.000000 -> 10.500000 deg\n"
              "Two Theta value: 12.500000 deg\n");
    EXPECT_EQ(r.err, "");

    r = qtest::runQuorbin({"-gain", file("missing.h5")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: HDF5 data file not found: " + file("missing_data_000001.h5") + " \n");
    EXPECT_EQ(r.err, "");

    // Without the plugins, a filter the reader does not decode itself.
    setenv("HDF5_PLUGIN_PRELOAD", "::", 1);
    r = qtest::runQuorbin({"-gain", file("pairchunk.h5")});
    unsetenv("HDF5_PLUGIN_PRELOAD");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: HDF5 filter 32008 (bitshuffle/LZ4) not available \n");
    EXPECT_EQ(r.err, "");
}

TEST(NexusSamples, RealMastersPrintTheirValues)
{
    struct Case {
        const char* file;
        const char* lines;
    };
    const Case cases[] = {
        {"hdf5/dectris_eiger_master.h5",
         "Image type : NEXUS\nCollection date : 2016-12-16T07:06:17.852051\nExposure time : 0.004990 s\n"
         "Detector S/N : E-18-0102\nWavelength : 0.980112 Ang\nBeam center : (120.556137 mm,118.982361 mm)\n"
         "Distance to detector : 134.255005 mm\nImage Size : (3110 px, 3269 px)\n"
         "Pixel Size : (0.075000 mm, 0.075000 mm)\nOscillation (omega) : 0.000000 -> 0.500000 deg\n"
         "Two Theta value: 0.000000 deg\n"},
        {"hdf5/Therm_6_2.nxs",
         "Image type : NEXUS\nCollection date : 2019-02-14T14:25:57\nExposure time : 0.008000 s\n"
         "Detector S/N : unknown\nWavelength : 0.980274 Ang\nBeam center : (166.204163 mm,172.530792 mm)\n"
         "Distance to detector : 213.958969 mm\nImage Size : (4148 px, 4362 px)\n"
         "Pixel Size : (0.075000 mm, 0.075000 mm)\nOscillation (omega) : 174.000000 -> 174.250000 deg\n"
         "Two Theta value: 0.000000 deg\n"},
        {"hdf5/xrc_209_master.h5",
         "Image type : NEXUS\nCollection date : 2024-07-24T10:09:13Z\nExposure time : 0.004000 s\n"
         "Detector S/N : unknown\nWavelength : 0.976254 Ang\nBeam center : (75.409004 mm,78.806427 mm)\n"
         "Distance to detector : 391.228424 mm\nImage Size : (2068 px, 2162 px)\n"
         "Pixel Size : (0.075000 mm, 0.075000 mm)\nOscillation (omega) : 0.000000 -> 0.000000 deg\n"
         "Two Theta value: 0.000000 deg\n"},
    };
    const char* const missing[] = {"dectris_eiger_data_000001.h5", "Therm_6_2_000001.h5", "xrc_209_000001.h5"};
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = qtest::samplePath(c.file);
        if (path.empty())
            GTEST_SKIP() << "sample folder absent";
        qtest::RunResult r = qtest::runQuorbin({path});
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.out, c.lines) << c.file;
        // Their data files were not copied: the full load names the missing one.
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        r = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "Exception: HDF5 data file not found: " + folder + missing[i++] + " \n");
    }
    // A later frame of a sweep recorded position by position.
    QX::Tarvex t;
    t.setFrameIndex(10);
    t.loadHeader(qtest::samplePath("hdf5/Therm_6_2.nxs").c_str());
    EXPECT_EQ(t.frameCount(), 488);
    EXPECT_FLOAT_EQ(t.getOscStart(), 176.5f);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 176.75f);
}

}  // namespace

namespace {

// Inputs on which the HDF5 library itself asks for tens of gigabytes, drops
// memory or reads past its buffers while failing to load damaged metadata:
// the command must still end with a status of its own. A sanitized build is told to refuse such an
// allocation, as a system without that memory does.
TEST(NexusLibraryFaults, CommandEndsNormally)
{
    const std::string folder = std::string(QUORBIN_SOURCE_DIR) + "/tests/hdf5/library_faults/";
    const char* before = getenv("ASAN_OPTIONS");
    const std::string saved = before ? before : "";
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1:max_allocation_size_mb=1024").c_str(), 1);
    std::vector<const char*> names = {"metadata_size_64GiB.h5", "object_header_leak.h5"};
#if !defined(__SANITIZE_ADDRESS__)
    // The library reads past a buffer of its own on this one: harmless in a
    // plain build, reported (and fatal) in a sanitized one.
    names.push_back("attribute_message_overread.h5");
#endif
    for (const char* name : names)
        for (const char* option : {"", "-gain"}) {
            std::vector<std::string> args;
            if (*option)
                args.push_back(option);
            args.push_back(folder + name);
            const qtest::RunResult r = qtest::runQuorbin(args);
            EXPECT_TRUE(r.status >= 0 && r.status <= 2) << name << " " << option << ": status " << r.status;
            EXPECT_TRUE(r.out.rfind("Image type : NEXUS\n", 0) == 0 || r.out.rfind("Exception: ", 0) == 0)
                << name << " " << option << ": " << r.out;
        }
    if (before)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace
