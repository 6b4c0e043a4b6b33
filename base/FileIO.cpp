#include "FileIO.h"

#include <unistd.h>

#include <cerrno>

namespace QX {

namespace {

// Calls transfer(done) until count bytes have moved, retrying interrupted
// and short transfers; stops at the end of the file or on an error.
template <typename Transfer>
size_t transferFully(size_t count, Transfer transfer)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

size_t readFully(int fd, void* buffer, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    return transferFully(count, [&](size_t done) { return read(fd, p + done, count - done); });
}

size_t preadFully(int fd, void* buffer, size_t count, long long offset)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    return transferFully(count, [&](size_t done) {
        return pread(fd, p + done, count - done, static_cast<off_t>(offset + static_cast<long long>(done)));
    });
}

size_t writeFully(int fd, const void* buffer, size_t count)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    return transferFully(count, [&](size_t done) { return write(fd, p + done, count - done); });
}

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace QX
