// Replays every input a fuzz target once failed on: each must now load cleanly
// or fail with the library's exception, with no sanitizer report, and in a
// sanitizer build no single allocation may exceed what the fuzz targets allow
// (a size from a header must be checked against the file first). The inputs
// live in tests/fuzz_regressions/<target>/, one folder per fuzz target; the
// target's own entry function is run on each, under the input's file name
// (some readers look at the name's suffix).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_entry.h"
#include "testutil.h"

// Present in sanitizer builds only.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

size_t g_largestAllocation = 0;
void recordAllocation(const volatile void*, size_t bytes)
{
    if (bytes > g_largestAllocation)
        g_largestAllocation = bytes;
}
void ignoreFree(const volatile void*) {}

// The source tree's root, from the bundled sample's path.
std::string regressionDir()
{
    std::string sample = QUORBIN_BUNDLED_SAMPLE;
    return sample.substr(0, sample.rfind("/data/")) + "/tests/fuzz_regressions";
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Entry = std::function<void(const std::string& bytes, const char* path)>;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const std::map<std::string, Entry>& entries()
{
    static const std::map<std::string, Entry> table = {
        {"fuzz_load", [](const std::string&, const char* p) { qfuzz::runLoad(p); }},
        {"fuzz_mar345", [](const std::string&, const char* p) { qfuzz::runMar345(p); }},
        {"fuzz_mar300", [](const std::string&, const char* p) { qfuzz::runMar300(p); }},
        {"fuzz_bruker", [](const std::string&, const char* p) { qfuzz::runBruker(p); }},
        {"fuzz_oxford", [](const std::string&, const char* p) { qfuzz::runOxford(p); }},
        {"fuzz_raxis", [](const std::string& b, const char*) { qfuzz::runRaxis(bytesOf(b), b.size()); }},
        {"fuzz_adsc", [](const std::string& b, const char* p) { qfuzz::runAdsc(bytesOf(b), b.size(), p); }},
        {"fuzz_minicbf", [](const std::string& b, const char* p) { qfuzz::runMiniCbf(bytesOf(b), b.size(), p); }},
        {"fuzz_cbf_section", [](const std::string& b, const char*) { qfuzz::runCbfSection(bytesOf(b), b.size()); }},
        {"fuzz_mrc", [](const std::string&, const char* p) { qfuzz::runMrc(p); }},
        {"fuzz_ser", [](const std::string& b, const char* p) { qfuzz::runSer(bytesOf(b), b.size(), p); }},
    };
    return table;
}

TEST(FuzzRegressions, EveryRecordedInputIsHandled)
{
    const std::string root = regressionDir();
    const bool hooked = __sanitizer_install_malloc_and_free_hooks &&
                        __sanitizer_install_malloc_and_free_hooks(recordAllocation, ignoreFree) != 0;
    int replayed = 0;
    for (const std::string& target : listDir(root)) {
        const auto entry = entries().find(target);
        ASSERT_NE(entry, entries().end()) << "no entry function for folder " << target;
        for (const std::string& name : listDir(root + "/" + target)) {
            SCOPED_TRACE(target + "/" + name);
            std::ifstream in(root + "/" + target + "/" + name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string path = qtest::writeFile(name, bytes);
            testing::internal::CaptureStdout();
            g_largestAllocation = 0;
            entry->second(bytes, path.c_str());
            const size_t largest = g_largestAllocation;
            testing::internal::GetCapturedStdout();
            if (hooked) {
                EXPECT_LE(largest, qfuzz::allocationLimitFor(bytes.size()));
            }
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no regression inputs under " << root;
}

}  // namespace
