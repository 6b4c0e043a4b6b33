// Shared pieces of the fuzz targets: a scratch file that holds the current
// input (the readers take file names) and quiet standard output.
#ifndef QUORBIN_FUZZ_COMMON_H
#define QUORBIN_FUZZ_COMMON_H

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_entry.h"

namespace qfuzz {

// Sends the readers' diagnostics to /dev/null once; libFuzzer and the
// sanitizers keep reporting on standard error.
inline void silenceStdout()
{
    fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

// One allocation above allocationLimit(input size) stops the run.
inline size_t& allocationLimit()
{
    static size_t limit = 0;  // none until the first input
    return limit;
}

inline void checkAllocation(const volatile void*, size_t bytes)
{
    const size_t limit = allocationLimit();
    if (limit != 0 && bytes > limit) {
        char text[160];
        const int n = snprintf(text, sizeof(text),
                               "==quorbin-fuzz== allocation of %zu bytes for an input allowing %zu\n", bytes, limit);
        if (n > 0)
            (void)!::write(STDERR_FILENO, text, static_cast<size_t>(n));
        __sanitizer_print_stack_trace();
        abort();
    }
}

inline void ignoreFree(const volatile void*) {}

// Sets the allocation limit for an input of inputBytes bytes.
inline void limitAllocations(size_t inputBytes)
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(checkAllocation, ignoreFree) != 0;
    (void)installed;
    allocationLimit() = allocationLimitFor(inputBytes);
}

// One scratch file per process, rewritten with each input. The suffix is part
// of the name because some readers look at it (".pck" marks mar300 files).
class ScratchFile {
public:
    explicit ScratchFile(const char* suffix)
    {
        std::string pattern = scratchDir() + "/quorbin-fuzz-XXXXXX" + suffix;
        const int fd = mkstemps(&pattern[0], static_cast<int>(std::string(suffix).size()));
        if (fd < 0) {
            perror("mkstemps");
            abort();
        }
        close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { unlink(path_.c_str()); }

    const char* write(const uint8_t* data, size_t size)
    {
        FILE* f = fopen(path_.c_str(), "wb");
        if (!f || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
            perror(path_.c_str());
            abort();
        }
        return path_.c_str();
    }

    const char* path() const { return path_.c_str(); }

private:
    // Memory-backed when possible: a file rewritten for every input on a
    // disk costs more than most of the readers.
    static std::string scratchDir()
    {
        const char* dir = getenv("TMPDIR");
        if (dir && *dir)
            return dir;
        if (access("/dev/shm", W_OK) == 0)
            return "/dev/shm";
        return "/tmp";
    }

    std::string path_;
};

}  // namespace qfuzz

#endif
