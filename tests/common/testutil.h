// Helpers shared by the test programs: temporary files, running the command,
// a record set up without a file, and the real sample folder.
#ifndef QUORBIN_TESTUTIL_H
#define QUORBIN_TESTUTIL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Tarvex.h"

namespace QX {
struct TarvexTestAccess {
    // Gives the record a size and a zeroed pixel buffer, as a reader would.
    static void setSize(Tarvex& t, int width, int height);
    static void setFormat(Tarvex& t, const std::string& format) { t.format = format; }
    static void setHeaderSize(Tarvex& t, int bytes) { t.headerSize = bytes; }
    static void setBigEndian(Tarvex& t, int big) { t.bigEndian = big; }
    static void setFilename(Tarvex& t, const std::string& name) { t.filename = name; }
    static void setWidthHeight(Tarvex& t, int width, int height) { t.width = width; t.height = height; }
    static const std::map<std::string, std::string>& header(Tarvex& t) { return t.header; }
    static const std::vector<std::string>& headerKeys(Tarvex& t) { return t.headerKeys; }
    static int headerSize(Tarvex& t) { return t.headerSize; }
    static int bigEndian(Tarvex& t) { return t.bigEndian; }
    static uint32_t* pixels(Tarvex& t) { return t.image; }  // may be null
    static size_t allocatedCells(Tarvex& t) { return t.imageCells; }
    static void setImageFromFile(Tarvex& t, int fromFile) { t.imageFromFile = fromFile; }
};
}  // namespace QX

namespace qtest {

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);
// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);
// The record's pixels, width x height cells.
std::vector<uint32_t> cellsOf(QX::Tarvex& t);

// Sum, smallest and largest of the cells read as signed counts: the check
// values the independent readers give for a frame.
struct SignedStats {
    long long sum = 0;
    int32_t min = 0;
    int32_t max = 0;
};
SignedStats signedStats(QX::Tarvex& t);

// The message of the QX::TarvexException that f throws, or "<nothing thrown>".
std::string thrownMessage(const std::function<void()>& f);

// A fresh, empty scratch directory for this test program; removed at exit.
std::string scratchDir();
// Writes bytes to a file in the scratch directory and returns its path.
std::string writeFile(const std::string& name, const std::string& bytes);
std::string writeFile(const std::string& name, const std::vector<unsigned char>& bytes);

struct RunResult {
    int status;          // exit status, or -1 when the process did not exit normally
    std::string out;     // standard output
    std::string err;     // standard error
};
// Runs the built quorbin with the given arguments.
RunResult runQuorbin(const std::vector<std::string>& args);
// Runs another built program.
RunResult runProgram(const std::string& exe, const std::vector<std::string>& args);

// Path of a real sample image, or "" when the sample folder (or file) is absent.
std::string samplePath(const std::string& relative);
// The same in the folder of the newer families' samples (TIFF, EDF, ...).
std::string newSamplePath(const std::string& relative);

// A small ADSC image: header padded to headerBytes, then 16-bit pixels.
struct AdscFixture {
    int width = 4;
    int height = 3;
    int headerBytes = 512;
    bool bigEndian = false;
    std::vector<std::string> extraLines;   // extra "KEY=value;" lines
    std::vector<std::string> omitKeys;     // upper-case keys to leave out
    std::vector<uint16_t> pixels;          // width * height values (zero-filled if short)
    long truncatePixelsTo = -1;            // keep only this many pixel bytes
};
std::string adscBytes(const AdscFixture& fixture);

}  // namespace qtest

#endif
