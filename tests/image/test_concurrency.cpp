// Loads of different files on several threads at once give what one thread
// alone gives. Run under ThreadSanitizer (make test-tsan) this also shows any
// state the readers share.
#include "Console.h"
#include "RecordFields.h"
#include "RigakuHeader.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// Everything a load produces: the header fields and a checksum of the pixels,
// or the failure's message.
std::string outcome(const std::string& path, bool withGain)
{
    std::ostringstream out;
    try {
        QX::Tarvex t;
        t.load(path.c_str());
        for (const QX::FieldValue& v : QX::recordFields(t))
            out << v.info->key << '=' << v.text << v.real << v.integer << ' ';
        uint64_t hash = 1469598103934665603ull;  // FNV-1a over the cells
        const uint32_t* p = t.getImage();
        const size_t cells = static_cast<size_t>(t.getWidth()) * t.getHeight();
        for (size_t i = 0; i < cells; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
        out << "pixels=" << hash;
        // The estimate is random; only that it runs alongside the others matters.
        if (withGain)
            t.gain();
    } catch (QX::TarvexException& e) {
        out << "error=" << e.getMessage();
    }
    return out.str();
}

std::vector<uint16_t> noisyPixels(int width, int height)
{
    std::vector<uint16_t> pixels(static_cast<size_t>(width) * height);
    uint32_t state = 12345;
    for (uint16_t& p : pixels) {
        state = state * 1664525u + 1013904223u;
        p = static_cast<uint16_t>(200 + (state >> 24));
    }
    return pixels;
}

// The formats without a real sample: ADSC, the keyword-header Saturn and the
// native R-AXIS, written here.
std::vector<std::string> writtenFiles()
{
    qtest::AdscFixture adsc;
    adsc.width = 96;
    adsc.height = 80;
    adsc.pixels = noisyPixels(adsc.width, adsc.height);

    qtest::AdscFixture saturn = adsc;
    saturn.headerBytes = 1024;
    saturn.bigEndian = true;
    saturn.omitKeys = {"PIXEL_SIZE", "TIME", "DISTANCE", "OSC_RANGE", "OSC_START", "TWOTHETA",
                       "WAVELENGTH", "BEAM_CENTER_X", "BEAM_CENTER_Y", "DETECTOR_SN", "DATE"};
    saturn.extraLines = {"CCD_DETECTOR_DESCRIPTION=Saturn 92 CCD;", "SCAN_WAVELENGTH=1.5418;",
                         "CCD_SPATIAL_BEAM_POSITION=2.0 1.5;", "CCD_DETECTOR_SIZE=0.4 0.3;",
                         "CCD_GONIO_NAMES=Omega Chi Phi 2Theta Distance;",
                         "CCD_GONIO_VALUES=0.0 0.0 10.0 20.0 100.0;", "ROTATION=10.0 11.0 1.0 60.0;",
                         "ROTATION_AXIS_NAME=Phi;", "CCD_SERIAL_NUMBER=S0042;",
                         "DTREK_DATE_TIME=2004-07-15 12:00;"};

    RigakuHeader h{};
    strcpy(h.instrumentName, "R-AXIS IV++");
    h.xrayWavelength = 1.5418f;
    h.cameraDistance = 150.25f;
    h.pixelCountX = 700;
    h.pixelCountY = 3;
    h.pixelSizeX = h.pixelSizeY = 0.1f;
    h.recordLength = 1400;
    h.lineCount = 3;
    h.highValueRatio = 8;
    RigakuHeader stored = h;
    const int one = 1;
    if (*reinterpret_cast<const char*>(&one) == 1)
        Swap(stored);  // the format stores its header big-endian
    std::string raxis(reinterpret_cast<const char*>(&stored), sizeof(stored));
    for (uint16_t w : noisyPixels(700, 3)) {
        raxis += static_cast<char>(w >> 8);
        raxis += static_cast<char>(w & 0xFF);
    }

    return {qtest::writeFile("threads.img", qtest::adscBytes(adsc)),
            qtest::writeFile("threads_saturn.img", qtest::adscBytes(saturn)),
            qtest::writeFile("threads.osc", raxis),
            qtest::writeFile("threads_broken.img", std::string("{\nHEADER_BYTES=512;\nSIZE1=99999;\n}\n"))};
}

// Every real sample, when the folders are there (of the newer families',
// those whose readers exist).
std::vector<std::string> sampleFiles()
{
    std::vector<std::string> files;
    const std::string newer = QUORBIN_NEW_SAMPLES;
    for (const std::string& root : {std::string(QUORBIN_SAMPLES), newer + "/tiff", newer + "/edf"}) {
        std::error_code error;
        if (!std::filesystem::is_directory(root, error))
            continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ConcurrentLoads, EveryThreadSeesWhatOneThreadSees)
{
    std::vector<std::string> files = writtenFiles();
    const std::vector<std::string> samples = sampleFiles();
    files.insert(files.end(), samples.begin(), samples.end());

    // Exceptions are not announced, as in any host that loads on several threads.
    QX::setConsoleMode(QX::ConsoleMode::Silent);

    const int threads = 3;
    std::vector<std::vector<std::string>> seen(threads, std::vector<std::string>(files.size()));
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            // Each thread starts at a different file, so different readers overlap.
            for (size_t n = 0; n < files.size(); ++n) {
                const size_t i = (n + k * files.size() / threads) % files.size();
                seen[k][i] = outcome(files[i], i == 0);
            }
        });
    }
    for (std::thread& t : pool)
        t.join();

    // One thread alone, afterwards: state a reader sets up on first use is
    // then first touched by the threads above.
    std::vector<std::string> expected;
    for (const std::string& f : files)
        expected.push_back(outcome(f, false));
    QX::setConsoleMode(QX::ConsoleMode::Stdout);
    // The files written here must load (the broken one is meant to fail).
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(expected[i].find("error="), std::string::npos) << files[i] << ": " << expected[i];
    for (int k = 0; k < threads; ++k)
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(seen[k][i], expected[i]) << "thread " << k << ": " << files[i];
}

// Several threads stepping through the frames of the same series at once,
// each from another frame, see what one thread alone sees: whatever is kept
// of a file between its frames is shared safely.
TEST(ConcurrentLoads, FramesOfOneSeriesAgree)
{
    const std::string folder = std::string(QUORBIN_NEW_SAMPLES) + "/hdf5/lambda";
    std::vector<std::string> files;
    for (const char* name : {"testasapo1_1009_00002_m1_part00000.nxs", "testasapo1_1009_00002_m2_part00000.nxs"})
        if (std::filesystem::is_regular_file(folder + "/" + name))
            files.push_back(folder + "/" + name);
    if (files.empty())
        GTEST_SKIP() << "module sample folder absent";
    const int frames = 10;
    auto frameOutcome = [](QX::Tarvex& t, const std::string& path, int frame) {
        std::ostringstream out;
        try {
            t.load(path.c_str(), frame);
            for (const QX::FieldValue& v : QX::recordFields(t))
                out << v.info->key << '=' << v.text << v.real << v.integer << ' ';
            uint64_t hash = 1469598103934665603ull;
            const uint32_t* p = t.getImage();
            for (size_t i = 0; i < static_cast<size_t>(t.getWidth()) * t.getHeight(); ++i)
                hash = (hash ^ p[i]) * 1099511628211ull;
            out << "pixels=" << hash;
        } catch (QX::TarvexException& e) {
            out << "error=" << e.getMessage();
        }
        return out.str();
    };
    QX::setConsoleMode(QX::ConsoleMode::Silent);
    const int threads = 3;
    const size_t loads = files.size() * frames;
    std::vector<std::vector<std::string>> seen(threads, std::vector<std::string>(loads));
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([&, k] {
            QX::Tarvex t;  // one record per thread, reused frame after frame
            for (int round = 0; round < 2; ++round)
                for (size_t n = 0; n < loads; ++n) {
                    const size_t i = (n + static_cast<size_t>(k) * 7) % loads;
                    seen[k][i] = frameOutcome(t, files[i / frames], static_cast<int>(i % frames));
                }
        });
    for (std::thread& t : pool)
        t.join();
    QX::setConsoleMode(QX::ConsoleMode::Stdout);
    for (size_t i = 0; i < loads; ++i) {
        QX::Tarvex alone;
        const std::string expected = frameOutcome(alone, files[i / frames], static_cast<int>(i % frames));
        ASSERT_EQ(expected.find("error="), std::string::npos) << expected;
        for (int k = 0; k < threads; ++k)
            EXPECT_EQ(seen[k][i], expected) << "thread " << k << ", load " << i;
    }
}

}  // namespace
