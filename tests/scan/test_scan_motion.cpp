// quorbin-scan on data in motion: files cut inside their pixels, and --follow
// on a folder that a writer fills while the command watches it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "family_files.h"
#include "scan_testutil.h"
#include "testutil.h"

using nlohmann::json;
using scantest::runScan;

namespace {

// Parses every output line as one JSON record, in the order printed.
std::vector<json> records(const std::string& text)
{
    std::vector<json> out;
    for (const std::string& line : qtest::lines(text))
        out.push_back(json::parse(line));
    return out;
}

// With no '/', find_last_of returns npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

TEST(ScanMotion, CutFilesReportTheirShortnessBesideTheirHeader)
{
    const std::string dir = scantest::makeDir("cut");
    const std::vector<qtest::FamilyFile> families = qtest::familyFiles();
    for (const qtest::FamilyFile& f : families) {
        qtest::writeFile("cut/whole_" + f.name, f.bytes);
        // The short copy stops at the family's cut length, inside its pixel data.
        qtest::writeFile("cut/short_" + f.name, f.bytes.substr(0, f.cutLength()));
    }
    // A header-only scan and one that needs the pixels say the same.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--gain"}}) {
        std::vector<std::string> args = {"--format", "jsonl", "-q", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        const qtest::RunResult r = runScan(args);
        // Status 1 because at least one cut file is reported with an error.
        EXPECT_EQ(r.status, 1) << r.err;
        std::map<std::string, json> byName;
        for (const json& j : records(r.out))
            byName[baseName(j["path"])] = j;
        for (const qtest::FamilyFile& f : families) {
            SCOPED_TRACE(f.family + (extra.empty() ? "" : " --gain"));
            const json& whole = byName["whole_" + f.name];
            EXPECT_TRUE(whole.value("error", json()).is_null()) << whole.dump();
            const json& cut = byName["short_" + f.name];
            // Header fields are kept beside the error.
            EXPECT_EQ(cut["format"], whole["format"]);
            EXPECT_EQ(cut["width_px"], whole["width_px"]);
            // For example, a file announcing 1000 bytes but cut at 600 reads "incomplete file: 600
            // of 1000 bytes".
            if (f.statesLength)
                EXPECT_EQ(cut.value("error", json()), "incomplete file: " + std::to_string(f.cutLength()) + " of " +
                                                      std::to_string(f.announced()) + " bytes");
            else
                EXPECT_TRUE(cut.value("error", json()).is_null()) << cut.dump();  // the packed plates state no length
        }
    }
}

// Writes the frames into dir one after the other, each in chunks with pauses
// (the frame growing under the watcher), the last through a temporary name
// renamed when whole.
void writeCollection(const std::string& dir, const std::vector<qtest::FamilyFile>& frames, const char* tempSuffix)
{
    // The pause lets the scan start watching before the first file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < frames.size(); ++i) {
        const qtest::FamilyFile& f = frames[i];
        const bool last = i + 1 == frames.size();
        const std::string path = dir + "/" + f.name;
        // Only the last frame goes to a hidden name (dot prefix plus the suffix), so it appears
        // under its final name only through the rename.
        const std::string writing = last ? dir + "/." + f.name + tempSuffix : path;
        const int fd = open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // At most four chunks: 1000 bytes give chunks of 251, 251, 251 and 247, each followed by a
        // 20 ms pause.
        const size_t chunk = f.bytes.size() / 4 + 1;
        for (size_t at = 0; at < f.bytes.size(); at += chunk) {
            const size_t n = std::min(chunk, f.bytes.size() - at);
            ASSERT_EQ(write(fd, f.bytes.data() + at, n), static_cast<ssize_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fd);
        if (last)
            ASSERT_EQ(rename(writing.c_str(), path.c_str()), 0);
    }
}

// Frames of three families in the order written: a stated length (ADSC,
// Bruker) and none (mar345, whole once it settles).
std::vector<qtest::FamilyFile> collection()
{
    std::vector<qtest::FamilyFile> frames;
    int n = 1;
    for (const qtest::FamilyFile& f : qtest::familyFiles()) {
        if (f.family != "adsc" && f.family != "bruker" && f.family != "mar345")
            continue;
        qtest::FamilyFile copy = f;
        const size_t dot = f.name.find('.');
        // The files become frame_1, frame_2 and frame_3, each keeping its extension from the first
        // dot of the family's name.
        copy.name = "frame_" + std::to_string(n++) + f.name.substr(dot);
        frames.push_back(copy);
    }
    // A fourth frame copies the first kept family as frame_4.img; being last, it is written
    // through the temporary name.
    frames.push_back(frames.front());
    frames.back().name = "frame_4.img";
    return frames;
}

TEST(ScanMotion, FollowPrintsEachFileOnceWholeInOrderThenEndsWhenIdle)
{
    for (const char* mode : {"inotify", "poll"}) {
        SCOPED_TRACE(mode);
        const std::string dir = scantest::makeDir(std::string("follow_") + mode);
        // frame_0.img is there before the scan starts, so it tests files already present as well
        // as ones that arrive.
        qtest::writeFile(std::string("follow_") + mode + "/frame_0.img", qtest::familyFiles().front().bytes);
        const std::vector<qtest::FamilyFile> frames = collection();
        // The writer runs alongside the scan, using .part for polling and .tmp for inotify.
        std::thread writer(writeCollection, dir, frames, std::string(mode) == "poll" ? ".part" : ".tmp");
        std::vector<std::string> args = {"--follow", "--idle", "1.5", "--settle", "0.5", "--format", "jsonl", dir};
        if (std::string(mode) == "poll")
            args.insert(args.begin() + 1, {"--poll", "0.1"});
        const qtest::RunResult r = runScan(args);
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const json& j : records(r.out)) {
            names.push_back(baseName(j["path"]));
            EXPECT_TRUE(j.value("error", json()).is_null()) << j.dump();  // none handed on before it was whole
        }
        // Each file must appear exactly once, frame_0 first and then in the order written.
        std::vector<std::string> expected = {"frame_0.img"};
        for (const qtest::FamilyFile& f : frames)
            expected.push_back(f.name);
        EXPECT_EQ(names, expected) << r.out;
    }
}

TEST(ScanMotion, FollowOptionsAreChecked)
{
    const std::string dir = scantest::makeDir("follow_usage");
    // --idle without --follow, a zero poll, a negative settle and a non-number are each a usage
    // error, status 2.
    EXPECT_EQ(runScan({"--idle", "1", dir}).status, 2);
    EXPECT_EQ(runScan({"--follow", "--poll", "0", dir}).status, 2);
    EXPECT_EQ(runScan({"--follow", "--settle", "-1", dir}).status, 2);
    EXPECT_EQ(runScan({"--follow", "--idle", "soon", dir}).status, 2);
    // An empty folder ends after 0.2 s of idleness with status 0 and no output.
    const qtest::RunResult quick = runScan({"--follow", "--idle", "0.2", "--settle", "0", "--format", "jsonl", dir});
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.out, "");
}

}  // namespace
