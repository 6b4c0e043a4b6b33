// Files that change while they are read: cut, extended, rewritten in place or
// replaced by a rename between a reader's size checks and its pixel reads, or
// raced by a writer; and the completeness of a file against its header.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "Completeness.h"
#include "Console.h"
#include "FileStamp.h"
#include "Tarvex.h"
#include "family_files.h"
#include "testutil.h"

namespace {

using qtest::FamilyFile;

// The file as the detector left it some time ago: a change made by a test
// then moves its modification time, however coarse the clock.
std::string writeOld(const FamilyFile& f, const std::string& name)
{
    const std::string path = qtest::writeFile(name, f.bytes);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), past, 0);
    return path;
}

std::string outcome(const std::string& path)
{
    try {
        QX::Tarvex t;
        t.load(path.c_str());
        uint64_t hash = 1469598103934665603ull;
        const uint32_t* p = t.getImage();
        for (size_t i = 0; i < static_cast<size_t>(t.getWidth()) * t.getHeight(); ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
        return "pixels " + std::to_string(hash);
    } catch (QX::TarvexException& e) {
        return "error " + e.getMessage();
    }
}

class QuietConsole : public ::testing::Test {
protected:
    void SetUp() override { QX::setConsoleMode(QX::ConsoleMode::Silent); }
    void TearDown() override
    {
        QX::setPixelReadHook(nullptr);
        QX::setConsoleMode(QX::ConsoleMode::Stdout);
    }
};

using Completeness = QuietConsole;

TEST_F(Completeness, WholeFilesPassAndCutOnesAreCountedShort)
{
    for (const FamilyFile& f : qtest::familyFiles()) {
        SCOPED_TRACE(f.family);
        const std::string whole = qtest::writeFile(f.name, f.bytes);
        QX::Tarvex t;
        t.loadHeader(whole.c_str());
        const QX::Completeness c = QX::checkCompleteness(t);
        EXPECT_TRUE(c.complete());
        EXPECT_EQ(c.stated, f.statesLength);
        EXPECT_EQ(c.message(), "");
        if (c.stated)
            EXPECT_EQ(c.expected, static_cast<long long>(f.announced()));

        // The header-only load of a cut file still succeeds; the check tells.
        const std::string cut = qtest::writeFile("cut_" + f.name, f.bytes.substr(0, f.cutLength()));
        QX::Tarvex h;
        h.loadHeader(cut.c_str());
        const QX::Completeness s = QX::checkCompleteness(h);
        EXPECT_EQ(s.complete(), !f.statesLength);
        if (f.statesLength)
            EXPECT_EQ(s.message(), "incomplete file: " + std::to_string(f.cutLength()) + " of " +
                                       std::to_string(c.expected) + " bytes");
    }
}

TEST_F(Completeness, HeadersAnnouncingImpossibleLengthsStateNone)
{
    // A record whose file went away, and a keyword header without sizes.
    QX::Tarvex t;
    t.setFormat("ADSC");
    t.setFilename(qtest::scratchDir() + "/absent.img");
    EXPECT_TRUE(QX::checkCompleteness(t).complete());
    t.setFilename(qtest::writeFile("nosize.img", "{\nHEADER_BYTES=512;\nSIZE1=-4;\n}\n"));
    EXPECT_FALSE(QX::checkCompleteness(t).stated);
    // A length far beyond any file still compares without overflow.
    t.setFilename(qtest::writeFile("huge.img", "{\nHEADER_BYTES=512;\nSIZE1=2000000000;\nSIZE2=2000000000;\n}\n"));
    const QX::Completeness c = QX::checkCompleteness(t);
    EXPECT_FALSE(c.complete());
}

// The change a test makes to the file between the size checks and the read.
std::function<void(const char*)> gChange;
int gHookCalls = 0;
void changeHook(const char* path)
{
    ++gHookCalls;
    if (gChange)
        gChange(path);
}

using ChangedWhileRead = QuietConsole;

TEST_F(ChangedWhileRead, EveryFamilyFailsRatherThanPassAMixedRecord)
{
    // What a cut between the check and the read gives: the reader's own
    // message where it reads the pixels in one piece, else the change itself
    // (readers that go on past a short read: the Bruker frame module, the
    // packed image plates).
    const std::map<std::string, std::string> cutMessages = {
        {"adsc", "error reading raw image"}, {"saturn", "error reading raw image"},
        {"marccd", "unknown image format"},  // every failure of the MAR reader
        {"raxis", "error reading RAXIS file: "},
        {"oxford", "error reading Oxford file: "}, {"minicbf", "error reading CBF file: "},
        {"bruker", "file changed while reading: "}, {"mar345", "file changed while reading: "},
        {"mar300", "file changed while reading: "},
    };
    QX::setPixelReadHook(changeHook);
    for (const FamilyFile& f : qtest::familyFiles()) {
        SCOPED_TRACE(f.family);
        const struct {
            const char* change;
            std::function<void(const char*)> apply;
        } changes[] = {
            {"cut", [&](const char* p) { ASSERT_EQ(truncate(p, static_cast<off_t>(f.cutLength())), 0); }},
            {"extended",
             [&](const char* p) {
                 FILE* out = fopen(p, "ab");
                 fputs("more bytes from the detector", out);
                 fclose(out);
             }},
            {"rewritten in place",
             [&](const char* p) {
                 const int fd = open(p, O_WRONLY);
                 ASSERT_EQ(pwrite(fd, f.bytes.data(), 1, 0), 1);  // the same byte, a new time
                 close(fd);
             }},
            {"replaced by a rename",
             [&](const char* p) {
                 const std::string next = std::string(p) + ".next";
                 FILE* out = fopen(next.c_str(), "wb");
                 fwrite(f.bytes.data(), 1, f.bytes.size(), out);
                 fclose(out);
                 ASSERT_EQ(rename(next.c_str(), p), 0);
             }},
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c.change);
            const std::string path = writeOld(f, f.name);
            gChange = c.apply;
            gHookCalls = 0;
            QX::Tarvex t;
            const std::string message = qtest::thrownMessage([&] { t.load(path.c_str()); });
            gChange = nullptr;
            EXPECT_EQ(gHookCalls, 1);
            const std::string expected = std::string(c.change) == "cut" ? cutMessages.at(f.family)
                                                                         : "file changed while reading: ";
            const bool withPath = expected.back() == ' ';
            EXPECT_EQ(message, withPath ? expected + path : expected);
            // No pixels are left from a read that failed on the change.
            if (expected.rfind("file changed", 0) == 0)
                EXPECT_EQ(qtest::thrownMessage([&] { t.getImage(); }), "image is NULL");
        }
        // Unchanged, the same file loads.
        const std::string path = writeOld(f, f.name);
        EXPECT_EQ(outcome(path).rfind("pixels ", 0), 0u);
    }
}

TEST_F(ChangedWhileRead, RacingWriterNeverEndsTheReader)
{
    // A writer cuts each file and writes its tail back, over and over, while
    // it is loaded: every load ends in pixels or in the cut file's own
    // message or the change, never in a signal. (The pixels may mix the two
    // versions: a cut and its repair within one tick of the file system's
    // clock leave the length and time as they were.)
    for (const FamilyFile& f : qtest::familyFiles()) {
        SCOPED_TRACE(f.family);
        const std::string cutPath = qtest::writeFile("alone_" + f.name, f.bytes.substr(0, f.cutLength()));
        const std::string path = qtest::writeFile("raced_" + f.name, f.bytes);
        std::string cutOutcome = outcome(cutPath);
        const size_t named = cutOutcome.find(cutPath);
        if (named != std::string::npos)
            cutOutcome.replace(named, cutPath.size(), path);
        const std::set<std::string> messages = {cutOutcome, "error file changed while reading: " + path};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const int fd = open(path.c_str(), O_WRONLY);
            const std::string tail = f.bytes.substr(f.cutLength());
            while (!stop.load()) {
                if (ftruncate(fd, static_cast<off_t>(f.cutLength())) != 0 ||
                    pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(f.cutLength())) !=
                        static_cast<ssize_t>(tail.size()))
                    break;
            }
            close(fd);
        });
        std::set<std::string> seen;
        for (int i = 0; i < 300; ++i)
            seen.insert(outcome(path));
        stop = true;
        writer.join();
        for (const std::string& s : seen)
            EXPECT_TRUE(s.rfind("pixels ", 0) == 0 || messages.count(s)) << s;
    }
}

}  // namespace
