/*
 * Shared test helpers: a scratch directory made once per process and removed at exit, writing and
 * reading files, running a program in a child process with its output captured, finding sample
 * files, reading Tarvex images, and building ADSC-style fixture bytes. writeFile and runProgram
 * both go through scratchDir, so every file they write lands in the same directory.
 */
#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace QX {
// The image is allocated for the new size before it is zero-filled, since the fill writes into
// that buffer.
void TarvexTestAccess::setSize(Tarvex& t, int width, int height)
{
    t.width = width;
    t.height = height;
    t.allocateImage();
    std::fill(t.image, t.image + static_cast<size_t>(width) * height, 0u);
}
}  // namespace QX

namespace qtest {

namespace {
std::string g_dir;

// Registered with atexit by scratchDir; a failing rm is ignored.
void removeScratch()
{
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

}  // namespace

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on '\n'. A final newline gives no empty last line, and a '\r' stays in its line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<uint32_t> cellsOf(QX::Tarvex& t)
{
    const uint32_t* p = t.getImage();
    return std::vector<uint32_t>(p, p + static_cast<size_t>(t.getWidth()) * t.getHeight());
}

// Each cell is read as int32_t. On an empty image, min stays INT32_MAX and max stays INT32_MIN.
SignedStats signedStats(QX::Tarvex& t)
{
    SignedStats s;
    s.min = INT32_MAX;
    s.max = INT32_MIN;
    for (uint32_t c : cellsOf(t)) {
        const int32_t v = static_cast<int32_t>(c);
        s.sum += v;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    return s;
}

// Only TarvexException is caught; other exceptions reach the caller.
std::string thrownMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (QX::TarvexException& e) {
        return e.getMessage();
    }
    return "<nothing thrown>";
}

std::string scratchDir()
{
    if (g_dir.empty()) {
        const char* base = getenv("TMPDIR");
        // Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp replaces the XXXXXX in
        // a writable NUL-terminated copy.
        std::string templ = std::string(base && *base ? base : "/tmp") + "/quorbin-test-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        g_dir = buf.data();
        atexit(removeScratch);
    }
    return g_dir;
}

std::string writeFile(const std::string& name, const std::string& bytes)
{
    std::string path = scratchDir() + "/" + name;
    // Truncates any existing file of that name; a failed open or write throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string writeFile(const std::string& name, const std::vector<unsigned char>& bytes)
{
    return writeFile(name, std::string(bytes.begin(), bytes.end()));
}

RunResult runQuorbin(const std::vector<std::string>& args) { return runProgram(QUORBIN_EXE, args); }

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args)
{
    // The counter gives each run its own output and error files in the scratch directory.
    static int counter = 0;
    std::string outPath = scratchDir() + "/run" + std::to_string(++counter) + ".out";
    std::string errPath = outPath + ".err";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child sends stdout and stderr to the files. It leaves with _exit, so the atexit
        // handler that removes the scratch directory does not run in the child.
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    RunResult r;
    // A child ended by a signal gets status -1. Exit status 127 marks a failed redirect or exec.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

namespace {

// Returns "" when the path is missing or is not a regular file, so callers can test for an empty
// path.
std::string regularFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return path;
}

}  // namespace

std::string samplePath(const std::string& relative) { return regularFile(std::string(QUORBIN_SAMPLES) + "/" + relative); }

std::string newSamplePath(const std::string& relative)
{
    return regularFile(std::string(QUORBIN_NEW_SAMPLES) + "/" + relative);
}

std::string adscBytes(const AdscFixture& fixture)
{
    struct Line { const char* key; std::string value; };
    std::vector<Line> lines = {
        {"HEADER_BYTES", std::to_string(fixture.headerBytes)},
        {"DIM", "2"},
        {"BYTE_ORDER", fixture.bigEndian ? "big_endian" : "little_endian"},
        {"TYPE", "unsigned_short"},
        {"SIZE1", std::to_string(fixture.width)},
        {"SIZE2", std::to_string(fixture.height)},
        {"PIXEL_SIZE", "0.1024"},
        {"TIME", "1.5"},
        {"DISTANCE", "150.25"},
        {"OSC_RANGE", "1.0"},
        {"OSC_START", "10"},
        {"TWOTHETA", "0.0"},
        {"WAVELENGTH", "0.9795"},
        {"BEAM_CENTER_X", "105.5"},
        {"BEAM_CENTER_Y", "102.25"},
        {"DETECTOR_SN", "445"},
        {"DATE", "Tue Jun 13 21:04:27 2006"},
    };
    std::string text = "{\n";
    for (const Line& l : lines) {
        if (std::find(fixture.omitKeys.begin(), fixture.omitKeys.end(), l.key) != fixture.omitKeys.end())
            continue;
        text += std::string(l.key) + "=" + l.value + ";\n";
    }
    for (const std::string& l : fixture.extraLines)
        text += l + "\n";
    text += "}\n";
    // The header is padded with spaces up to headerBytes. A longer header is kept whole rather
    // than cut.
    if (static_cast<int>(text.size()) < fixture.headerBytes)
        text.append(static_cast<size_t>(fixture.headerBytes) - text.size(), ' ');
    std::string pixels;
    // Negative sizes count as zero, and more than 2^24 cells gives no pixels at all.
    size_t cells = static_cast<size_t>(std::max(fixture.width, 0)) * std::max(fixture.height, 0);
    if (cells > 1 << 24)
        cells = 0;
    for (size_t i = 0; i < cells; ++i) {
        // Cells beyond the given pixels are written as 0.
        uint16_t v = i < fixture.pixels.size() ? fixture.pixels[i] : 0;
        unsigned char lo = v & 0xFF, hi = v >> 8;
        if (fixture.bigEndian) {
            pixels += static_cast<char>(hi);
            pixels += static_cast<char>(lo);
        } else {
            pixels += static_cast<char>(lo);
            pixels += static_cast<char>(hi);
        }
    }
    // A negative truncatePixelsTo, or one not below the pixel bytes' length, leaves them whole.
    if (fixture.truncatePixelsTo >= 0 && static_cast<size_t>(fixture.truncatePixelsTo) < pixels.size())
        pixels.resize(static_cast<size_t>(fixture.truncatePixelsTo));
    return text + pixels;
}

}  // namespace qtest
