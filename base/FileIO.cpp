#include "FileIO.h"

#include <unistd.h>

#include <cerrno>

namespace QX {

size_t readFully(int fd, void* buffer, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t preadFully(int fd, void* buffer, size_t count, long long offset)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, p + done, count - done, static_cast<off_t>(offset + static_cast<long long>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t writeFully(int fd, const void* buffer, size_t count)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace QX
