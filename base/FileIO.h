// File reading helpers shared by the readers and the vendor codecs: loops that
// survive interrupted and short system calls, and owners that close what they
// opened on every path out of a scope.
#ifndef QUORBIN_FILE_IO_H
#define QUORBIN_FILE_IO_H

#include <cstddef>
#include <cstdio>
#include <memory>

namespace QX {

// Reads up to count bytes, retrying interrupted and short reads; returns the
// number read (less than count only at the end of the file or on an error).
size_t readFully(int fd, void* buffer, size_t count);
// The same at an offset, leaving the descriptor's position alone.
size_t preadFully(int fd, void* buffer, size_t count, long long offset);
// Writes count bytes, retrying interrupted and short writes; returns the
// number written.
size_t writeFully(int fd, const void* buffer, size_t count);

// A descriptor closed when the scope ends.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A stdio stream closed when the scope ends.
struct StdioCloser {
    void operator()(FILE* f) const
    {
        if (f)
            fclose(f);
    }
};
using StdioFile = std::unique_ptr<FILE, StdioCloser>;

}  // namespace QX

#endif
