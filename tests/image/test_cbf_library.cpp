// CBF and mini-CBF files written with the CIF/CBF library's own writing calls
// (byte-offset binary sections, the categories its geometry calls read), read
// back end to end and in process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cbf.h>

#include "Tarvex.h"
#include "testutil.h"

namespace {

using qtest::cellsOf;
using qtest::lines;
using qtest::slurp;

using QX::Tarvex;
using QX::TarvexTestAccess;

// Compression code passed to cbf_set_integerarray_wdims for every binary section these tests
// write.
const unsigned int kByteOffset = CBF_BYTE_OFFSET;
// Format argument to cbf_write_file; the binary sections stay raw bytes instead of being
// text-encoded.
const int kCbf = CBF;  // binary sections, not base64
// Combined with kMessageDigest in the header flags of cbf_write_file, so each binary section is
// written with MIME headers and a digest.
const int kMimeHeaders = MIME_HEADERS;
const int kMessageDigest = MSG_DIGEST;

// CBF library calls return 0 on success and a nonzero error code otherwise; any nonzero code
// becomes an exception that names the call and the code, which ends the test.
void check(int status, const std::string& call)
{
    if (status != 0)
        throw std::runtime_error(call + " failed with " + std::to_string(status));
}

// One CIF category: column names and rows of values.
struct Category {
    // Category name as passed to cbf_new_category.
    std::string name;
    // Column order; each row's values are matched to these columns by position.
    std::vector<std::string> columns;
    // Each row may hold fewer values than there are columns, but not more, since add looks each
    // value's column up with at().
    std::vector<std::vector<std::string>> rows;
};

// A data block built through a library handle and written as a CBF file.
class CbfWriter {
public:
    // Makes the handle and opens one data block; add, addArrayData and write all work inside that
    // block.
    explicit CbfWriter(const std::string& datablock)
    {
        check(cbf_make_handle(&handle), "cbf_make_handle");
        check(cbf_new_datablock(handle, datablock.c_str()), "cbf_new_datablock");
    }
    // The object owns the library handle, so copying is disabled; two copies would free the same
    // handle twice.
    CbfWriter(const CbfWriter&) = delete;
    CbfWriter& operator=(const CbfWriter&) = delete;
    ~CbfWriter() { cbf_free_handle(handle); }

    // Creates all columns first, then fills the rows one by one.
    void add(const Category& c)
    {
        check(cbf_new_category(handle, c.name.c_str()), "cbf_new_category " + c.name);
        for (const std::string& column : c.columns)
            check(cbf_new_column(handle, column.c_str()), "cbf_new_column " + column);
        for (const auto& row : c.rows) {
            // A new row starts empty; each value in it is set by first moving to its column with
            // cbf_find_column and then calling cbf_set_value.
            check(cbf_new_row(handle), "cbf_new_row");
            for (size_t i = 0; i < row.size(); ++i) {
                check(cbf_find_column(handle, c.columns.at(i).c_str()), "cbf_find_column");
                check(cbf_set_value(handle, row[i].c_str()), "cbf_set_value");
            }
        }
    }

    // array_data of one array: the given columns with their values, then the
    // pixels in a byte-offset compressed data column with their dimensions.
    void addArrayData(const std::vector<std::pair<std::string, std::string>>& items, std::vector<int32_t> pixels,
                      size_t fast, size_t slow)
    {
        // Every column gets its value right after it is created, so the category holds a single
        // row.
        check(cbf_new_category(handle, "array_data"), "cbf_new_category array_data");
        for (const auto& item : items) {
            check(cbf_new_column(handle, item.first.c_str()), "cbf_new_column " + item.first);
            check(cbf_set_value(handle, item.second.c_str()), "cbf_set_value");
            // A value with a line break is marked as a text field; the mini-CBF header_contents
            // always starts with a newline, so it takes this branch.
            if (item.second.find('\n') != std::string::npos)
                check(cbf_set_typeofvalue(handle, "text"), "cbf_set_typeofvalue");
        }
        check(cbf_new_column(handle, "data"), "cbf_new_column data");
        // Binary id 1 matches the binary_id written in diffrn_data_frame and in GeneralCbf's
        // array_data. Elements are 4-byte signed little-endian values, and the count is the full
        // pixel vector, so the vector must hold fast times slow values.
        check(cbf_set_integerarray_wdims(handle, kByteOffset, 1, pixels.data(), sizeof(int32_t), 1, pixels.size(),
                                         "little_endian", fast, slow, 0, 0),
              "cbf_set_integerarray_wdims");
    }

    // Writes the file; the stream stays the caller's with this call's flags.
    std::string write(const std::string& name)
    {
        // A file with the same name in the scratch directory is overwritten, which lets loops
        // reuse one name.
        std::string path = qtest::scratchDir() + "/" + name;
        FILE* out = fopen(path.c_str(), "wb");
        if (!out)
            throw std::runtime_error("cannot create " + path);
        int status = cbf_write_file(handle, out, 0, kCbf, kMimeHeaders | kMessageDigest, 0);
        // The stream is closed before the status is checked, so it is released even when the write
        // fails and the check throws.
        fclose(out);
        check(status, "cbf_write_file");
        return path;
    }

private:
    // Set by cbf_make_handle in the constructor and released only by the destructor.
    cbf_handle handle = nullptr;
};

// Converts each value to unsigned and keeps the 32-bit pattern, so -1 becomes 0xFFFFFFFF and
// INT32_MIN becomes 0x80000000; the tests compare pixels as raw cells this way.
std::vector<uint32_t> asCells(const std::vector<int32_t>& v)
{
    return std::vector<uint32_t>(v.begin(), v.end());
}

// Alternating 200 and 202: every 30 x 30 area has mean 201 and variance 1,
// so the gain estimate is 1/201 wherever it looks.
std::vector<int32_t> checkerboard(int width, int height)
{
    // Row-major order with x as the fast index; pixel (0,0) is 200, and each neighbour along
    // either axis differs by 2.
    std::vector<int32_t> v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v.push_back((x + y) % 2 ? 202 : 200);
    return v;
}
// The line that quorbin -gain is expected to print for checkerboard images, matching the 1/201
// estimate above.
const char kGainLine[] = "Estimation of gain: 0.004975";

// Values whose byte-offset differences need every escape, and -1 as stored
// in detector gaps.
const std::vector<int32_t> kExtremes = {0, 1, -1, 127, -128, 128, -129, 40000, -40000, INT32_MAX, INT32_MIN, 7};

// A mini-CBF file: the header text in array_data.header_contents over a
// byte-offset binary section, as the detector writes it. The library writes
// its own version line first; the detector's line naming PILATUS replaces it.
std::string writeMiniCbf(const std::string& name, const std::vector<std::string>& header,
                         const std::vector<int32_t>& pixels, size_t fast, size_t slow)
{
    // Every header line is preceded by a newline, so the text begins with a line break and has no
    // trailing one.
    std::string contents;
    for (const std::string& line : header)
        contents += "\n" + line;
    CbfWriter w("mini");
    w.addArrayData({{"header_convention", "PILATUS_1.2"}, {"header_contents", contents}}, pixels, fast, slow);
    std::string path = w.write(name);
    std::string bytes = slurp(path);
    // Replaces everything before the first carriage return, which is the library's version line.
    bytes.replace(0, bytes.find('\r'), "###CBF: VERSION 1.5, CBFlib v0.7.8 - PILATUS detectors");
    // Writes the edited bytes over the file the library just produced, under the same name, and
    // returns that path.
    return qtest::writeFile(name, bytes);
}

// A general CBF file with the categories the library's geometry calls read: a
// kappa goniometer (omega, kappa, phi), a detector at `distance` mm along the
// beam whose element origin sits at (-beamFast, -beamSlow) mm, one frame.
struct GeneralCbf {
    // All values are strings placed into the CIF categories verbatim, so tests can set exact
    // decimal text.
    std::string wavelength = "0.9795";
    std::string distance = "250.0";
    std::string beamFast = "20.64";  // mm from pixel (0,0) to the beam along the fast axis
    std::string beamSlow = "30.96";
    std::string pixelFast = "0.172";  // mm
    std::string pixelSlow = "0.172";
    std::string phiIncrement = "0.5";
    std::string omegaIncrement = "0";
    std::string kappaIncrement = "0";
    std::string date = "2011-07-14T12:45:19.719";
    std::string integrationTime = "0.25";
    // fast, slow and pixels must agree: the tests that change the dimensions also replace pixels
    // with fast times slow values.
    size_t fast = 40;
    size_t slow = 36;
    std::vector<int32_t> pixels = checkerboard(40, 36);

    std::string write(const std::string& name) const
    {
        // Element sizes are stored in metres.
        const std::string sizeFast = std::to_string(std::stod(pixelFast) / 1000);
        const std::string sizeSlow = std::to_string(std::stod(pixelSlow) / 1000);
        // The angle_start values in diffrn_scan_axis (-10, 30, 20) match the frame angles in
        // diffrn_scan_frame_axis. Each axis's angle_range equals its increment because the scan
        // has one frame, and DETECTOR_Z's displacement carries the distance. The offset of
        // ELEMENT_X is the negated beam position, which places pixel (0,0) away from the beam.
        const std::vector<Category> categories = {
            {"diffrn", {"id"}, {{"DS1"}}},
            {"diffrn_radiation", {"diffrn_id", "wavelength_id"}, {{"DS1", "WL1"}}},
            {"diffrn_radiation_wavelength", {"id", "wavelength", "wt"}, {{"WL1", wavelength, "1.0"}}},
            {"diffrn_detector", {"diffrn_id", "id", "type", "number_of_axes"}, {{"DS1", "DET1", "test", "3"}}},
            {"diffrn_detector_axis",
             {"detector_id", "axis_id"},
             {{"DET1", "DETECTOR_Z"}, {"DET1", "DETECTOR_Y"}, {"DET1", "DETECTOR_X"}}},
            {"diffrn_detector_element", {"id", "detector_id"}, {{"ELEMENT1", "DET1"}}},
            {"diffrn_data_frame",
             {"id", "detector_element_id", "array_id", "binary_id"},
             {{"FRAME1", "ELEMENT1", "ARRAY1", "1"}}},
            {"diffrn_measurement",
             {"diffrn_id", "id", "number_of_axes", "method"},
             {{"DS1", "GONIOMETER", "3", "rotation"}}},
            {"diffrn_measurement_axis",
             {"measurement_id", "axis_id"},
             {{"GONIOMETER", "GONIOMETER_OMEGA"}, {"GONIOMETER", "GONIOMETER_KAPPA"}, {"GONIOMETER", "GONIOMETER_PHI"}}},
            {"diffrn_scan", {"id", "frame_id_start", "frame_id_end", "frames"}, {{"SCAN1", "FRAME1", "FRAME1", "1"}}},
            {"diffrn_scan_axis",
             {"scan_id", "axis_id", "angle_start", "angle_range", "angle_increment", "displacement_start",
              "displacement_range", "displacement_increment"},
             {{"SCAN1", "GONIOMETER_OMEGA", "-10", omegaIncrement, omegaIncrement, "0", "0", "0"},
              {"SCAN1", "GONIOMETER_KAPPA", "30", kappaIncrement, kappaIncrement, "0", "0", "0"},
              {"SCAN1", "GONIOMETER_PHI", "20", phiIncrement, phiIncrement, "0", "0", "0"},
              {"SCAN1", "DETECTOR_Z", "0", "0", "0", distance, "0", "0"},
              {"SCAN1", "DETECTOR_Y", "0", "0", "0", "0", "0", "0"},
              {"SCAN1", "DETECTOR_X", "0", "0", "0", "0", "0", "0"}}},
            {"diffrn_scan_frame",
             {"frame_id", "frame_number", "integration_time", "scan_id", "date"},
             {{"FRAME1", "1", integrationTime, "SCAN1", date}}},
            {"diffrn_scan_frame_axis",
             {"frame_id", "axis_id", "angle", "displacement"},
             {{"FRAME1", "GONIOMETER_OMEGA", "-10", "0"},
              {"FRAME1", "GONIOMETER_KAPPA", "30", "0"},
              {"FRAME1", "GONIOMETER_PHI", "20", "0"},
              {"FRAME1", "DETECTOR_Z", "0", distance},
              {"FRAME1", "DETECTOR_Y", "0", "0"},
              {"FRAME1", "DETECTOR_X", "0", "0"}}},
            {"axis",
             {"id", "type", "equipment", "depends_on", "vector[1]", "vector[2]", "vector[3]", "offset[1]",
              "offset[2]", "offset[3]"},
             {{"GONIOMETER_OMEGA", "rotation", "goniometer", ".", "1", "0", "0", ".", ".", "."},
              {"GONIOMETER_KAPPA", "rotation", "goniometer", "GONIOMETER_OMEGA", "0.642787609687",
               "-0.766044443119", "0", ".", ".", "."},
              {"GONIOMETER_PHI", "rotation", "goniometer", "GONIOMETER_KAPPA", "1", "0", "0", ".", ".", "."},
              {"SOURCE", "general", "source", ".", "0", "0", "1", ".", ".", "."},
              {"GRAVITY", "general", "gravity", ".", "0", "-1", "0", ".", ".", "."},
              {"DETECTOR_Z", "translation", "detector", ".", "0", "0", "-1", "0", "0", "0"},
              {"DETECTOR_Y", "translation", "detector", "DETECTOR_Z", "0", "1", "0", "0", "0", "0"},
              {"DETECTOR_X", "translation", "detector", "DETECTOR_Y", "1", "0", "0", "0", "0", "0"},
              {"ELEMENT_X", "translation", "detector", "DETECTOR_X", "1", "0", "0", "-" + beamFast,
               "-" + beamSlow, "0"},
              {"ELEMENT_Y", "translation", "detector", "ELEMENT_X", "0", "1", "0", "0", "0", "0"}}},
            {"array_structure_list",
             {"array_id", "index", "dimension", "precedence", "direction", "axis_set_id"},
             {{"ARRAY1", "1", std::to_string(fast), "1", "increasing", "ELEMENT_X"},
              {"ARRAY1", "2", std::to_string(slow), "2", "increasing", "ELEMENT_Y"}}},
            {"array_structure_list_axis",
             {"axis_set_id", "axis_id", "displacement", "displacement_increment"},
             {{"ELEMENT_X", "ELEMENT_X", "0.0", pixelFast}, {"ELEMENT_Y", "ELEMENT_Y", "0.0", pixelSlow}}},
            {"array_element_size", {"array_id", "index", "size"}, {{"ARRAY1", "1", sizeFast}, {"ARRAY1", "2", sizeSlow}}},
            {"array_structure",
             {"id", "encoding_type", "compression_type", "byte_order"},
             {{"ARRAY1", "signed 32-bit integer", "CBF_BYTE_OFFSET", "little_endian"}}},
        };
        // The array_data category must come after the others, because addArrayData adds its
        // columns to the category it has just created.
        CbfWriter w("general");
        for (const Category& c : categories)
            w.add(c);
        // array_id and binary_id tie this binary section to ARRAY1 in array_structure and to
        // binary_id 1 in diffrn_data_frame.
        w.addArrayData({{"array_id", "ARRAY1"}, {"binary_id", "1"}}, pixels, fast, slow);
        return w.write(name);
    }
};

// Tests replace entries by index (1 is the date, 2 the pixel size, 7 the beam centre), and the
// second test drops the last entry, so the order of these lines matters.
const std::vector<std::string> kMiniHeader = {
    "# Detector: PILATUS 6M, S/N 60-0100",
    "# 2009/Mar/12 10:11:12.123",
    "# Pixel_size 172e-6 m x 172e-6 m",
    "# Silicon sensor, thickness 0.000320 m",
    "# Exposure_time 0.2500000 s",
    "# Wavelength 0.97950 A",
    "# Detector_distance 0.30000 m",
    "# Beam_xy (1231.00, 1263.00) pixels",
    "# Start_angle 10.0000 deg.",
    "# Angle_increment 0.2500 deg.",
    "# Detector_2theta 12.5000 deg.",
    "# Oscillation_axis X, CW",
    "# N_oscillations 2",
};

// Runs quorbin with and without -gain on a file and compares every line.
void expectRuns(const std::string& path, const std::vector<std::string>& summary)
{
    // A plain run prints only the summary and is expected to exit with 0.
    qtest::RunResult header = qtest::runQuorbin({path});
    EXPECT_EQ(header.status, 0) << header.out << header.err;
    EXPECT_EQ(lines(header.out), summary);

    std::vector<std::string> withGain = summary;
    withGain.push_back(kGainLine);
    // A -gain run adds the gain line after the summary and is expected to exit with 1.
    qtest::RunResult full = qtest::runQuorbin({"-gain", path});
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_EQ(lines(full.out), withGain);
}

TEST(CbfLibraryMini, SummaryAndGainEndToEnd)
{
    // Copy of the standard header with an ISO-style date, oblong pixels and a beam centre given in
    // millimetres.
    std::vector<std::string> inMm = kMiniHeader;
    inMm[1] = "# 2019-11-26T10:57:25.516";
    inMm[2] = "# Pixel_size 75e-6 m x 150e-6 m";
    inMm[7] = "# Beam_xy (123.50, 45.25) mm";
    // N_oscillations is the last entry, so pop_back removes exactly it.
    inMm.pop_back();  // no N_oscillations: one oscillation

    struct Case {
        const char* what;
        std::vector<std::string> header;
        std::string date, beam, pixel, oscillation, twoTheta;
    };
    // Expected values traced from the headers. A beam of 1231 and 1263 pixels at 0.172 mm gives
    // 211.732 mm and 217.236 mm. An increment of 0.25 from a start of 10 gives an end of 10.5 over
    // two oscillations, or 10.25 when N_oscillations is missing.
    const Case cases[] = {
        {"beam in pixels, two oscillations", kMiniHeader, "2009/Mar/12 10:11:12.123",
         "(211.732010 mm,217.236008 mm)", "(0.172000 mm, 0.172000 mm)", "(X,) : 10.000000 -> 10.500000 deg",
         "12.500000"},
        {"beam in mm, one-word date, no N_oscillations", inMm, "2019-11-26T10:57:25.516",
         "(123.500000 mm,45.250000 mm)", "(0.075000 mm, 0.150000 mm)", "(X,) : 10.000000 -> 10.250000 deg",
         "12.500000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases write to the same file name; each iteration overwrites the previous file
        // before it runs.
        std::string path = writeMiniCbf("mini_e2e.cbf", c.header, checkerboard(40, 36), 40, 36);
        expectRuns(path, {
                             "Image type : MINI-CBF",
                             "Collection date : " + c.date,
                             "Exposure time : 0.250000 s",
                             "Detector S/N : unknown",
                             "Wavelength : 0.979500 Ang",
                             "Beam center : " + c.beam,
                             "Distance to detector : 300.000000 mm",
                             "Image Size : (40 px, 36 px)",
                             "Pixel Size : " + c.pixel,
                             "Oscillation " + c.oscillation,
                             "Two Theta value: " + c.twoTheta + " deg",
                         });
    }

    // A beam centre in an unknown unit fails both runs.
    std::vector<std::string> badUnit = kMiniHeader;
    // Only the unit word is changed from the standard header, so any failure comes from the unit
    // alone.
    badUnit[7] = "# Beam_xy (1231.00, 1263.00) furlongs";
    std::string path = writeMiniCbf("mini_unit.cbf", badUnit, checkerboard(40, 36), 40, 36);
    // Both the plain run and the -gain run must fail the same way, with status 2 and the exception
    // text on standard output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{path}, {"-gain", path}}) {
        qtest::RunResult run = qtest::runQuorbin(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "Exception: MiniCBF Beam centre unit is neither pixel nor mm \n");
    }
}

TEST(CbfLibraryMini, PixelsAndHeaderOnlyLoad)
{
    // The 4 x 3 frame uses all twelve extreme values, so every byte-offset escape is exercised
    // when the file is read back.
    std::string path = writeMiniCbf("mini_pixels.cbf", kMiniHeader, kExtremes, 4, 3);
    Tarvex full;
    full.load(path.c_str());
    ASSERT_EQ(full.getWidth(), 4);
    ASSERT_EQ(full.getHeight(), 3);
    EXPECT_EQ(cellsOf(full), asCells(kExtremes));

    // The header-only load reads the text header alone: no pixel buffer, and
    // a binary section cut short does not matter to it.
    Tarvex header;
    header.loadHeader(path.c_str());
    // After a header-only load the pixel buffer is expected to stay null.
    EXPECT_EQ(TarvexTestAccess::pixels(header), nullptr);

    std::string bytes = slurp(path);
    // Finds this four-byte sequence in the written file; the cut below keeps only 10 bytes from
    // its start, so the pixel data is incomplete.
    size_t binary = bytes.find("\x0c\x1a\x04\xd5");
    ASSERT_NE(binary, std::string::npos);
    std::string cut = qtest::writeFile("mini_cut.cbf", bytes.substr(0, binary + 10));
    qtest::RunResult intact = qtest::runQuorbin({path});
    qtest::RunResult truncated = qtest::runQuorbin({cut});
    // The summary of the truncated file must match the intact one, because a plain run only needs
    // the header.
    EXPECT_EQ(truncated.status, 0);
    EXPECT_EQ(truncated.out, intact.out);
    qtest::RunResult cutFull = qtest::runQuorbin({"-gain", cut});
    // With -gain the pixels must be read, so the cut file fails with status 2 and an error naming
    // the file.
    EXPECT_EQ(cutFull.status, 2);
    EXPECT_EQ(cutFull.out, "Exception: error reading CBF file: " + cut + " \n");
}

TEST(CbfLibraryGeneral, SummaryAndGainEndToEnd)
{
    // The 1600 x 1 array holds a 40 x 40 checkerboard; the expected summary reports it as 40 x 40,
    // not 1600 x 1.
    GeneralCbf row;  // 40 x 40 pixels stored as one row of 1600
    row.fast = 1600;
    row.slow = 1;
    row.pixels = checkerboard(40, 40);

    struct Case {
        const char* what;
        GeneralCbf file;
        std::string size;
    };
    const Case cases[] = {
        {"40 x 36 frame", GeneralCbf(), "(40 px, 36 px)"},
        {"one row of 40 x 40 pixels", row, "(40 px, 40 px)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRuns(c.file.write("general_e2e.cbf"), {
                                                        "Image type : CBF",
                                                        "Collection date : 14/7/2011 12:45:19.719000",
                                                        "Exposure time : 0.250000 s",
                                                        "Detector S/N : unknown",
                                                        "Wavelength : 0.979500 Ang",
                                                        "Beam center : (20.639999 mm,30.959999 mm)",
                                                        "Distance to detector : 250.000000 mm",
                                                        "Image Size : " + c.size,
                                                        "Pixel Size : (0.172000 mm, 0.172000 mm)",
                                                        "Oscillation (phi) : 20.000000 -> 20.500000 deg",
                                                        "Two Theta value: 0.000000 deg",
                                                    });
    }
}

TEST(CbfLibraryGeneral, GoniometerAxesAndPixelSizes)
{
    struct Case {
        const char* what;
        const char *phi, *omega, *kappa;  // increments in degrees
        const char *pixelFast, *pixelSlow;
        const char* axis;
        float start, end;
    };
    // The expected axis is the one with a nonzero increment; its start is the frame angle, and its
    // end is the start plus the increment. When no axis moves, the axis is "unknown" and both
    // start and end are the kappa setting of 30.
    const Case cases[] = {
        {"phi scan", "0.5", "0", "0", "0.172", "0.172", "phi", 20, 20.5},
        {"phi still, omega scan", "0", "0.25", "0", "0.172", "0.172", "omega", -10, -9.75},
        {"kappa scan, oblong pixels", "0", "0", "0.1", "0.1", "0.2", "kappa", 30, 30.1f},
        {"all still: the kappa setting stays", "0", "0", "0", "0.172", "0.172", "unknown", 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GeneralCbf g;
        g.phiIncrement = c.phi;
        g.omegaIncrement = c.omega;
        g.kappaIncrement = c.kappa;
        g.pixelFast = c.pixelFast;
        g.pixelSlow = c.pixelSlow;
        std::string path = g.write("general_axes.cbf");
        Tarvex t;
        t.loadHeader(path.c_str());
        EXPECT_EQ(std::string(t.getOscAxis()), c.axis);
        EXPECT_FLOAT_EQ(t.getOscStart(), c.start);
        EXPECT_FLOAT_EQ(t.getOscEnd(), c.end);
        // The expected pixel size is the array_structure_list_axis increment in millimetres, not
        // the metre value in array_element_size.
        EXPECT_FLOAT_EQ(t.getPixelX(), std::stof(c.pixelFast));
        EXPECT_FLOAT_EQ(t.getPixelY(), std::stof(c.pixelSlow));
    }
}

TEST(CbfLibraryGeneral, PixelsKeepTheStoredBitPattern)
{
    struct Case {
        size_t fast, slow;
        int width, height;
    };
    // The 9 x 1 case stores nine values in one row and is expected to load as a 3 x 3 frame.
    const Case cases[] = {{4, 3, 4, 3}, {9, 1, 3, 3}};  // one row of 9: a 3 x 3 frame
    for (const Case& c : cases) {
        // The fast dimension is enough to tell the two cases apart in failure messages.
        SCOPED_TRACE(c.fast);
        GeneralCbf g;
        g.fast = c.fast;
        g.slow = c.slow;
        // Takes the first fast times slow extreme values, so that product must not exceed the
        // twelve values in kExtremes.
        g.pixels.assign(kExtremes.begin(), kExtremes.begin() + c.fast * c.slow);
        std::string path = g.write("general_pixels.cbf");
        Tarvex t;
        t.load(path.c_str());
        ASSERT_EQ(t.getWidth(), c.width);
        ASSERT_EQ(t.getHeight(), c.height);
        // Cells are compared as unsigned bit patterns, so negative and extreme values must come
        // back unchanged.
        EXPECT_EQ(cellsOf(t), asCells(g.pixels));
    }
}

}  // namespace
