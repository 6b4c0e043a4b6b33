// Dataset walks: which files are images the library reads.
#include "ImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "Tarvex.h"
#include "mar.h"

namespace QX {

namespace {

// A brace followed by KEY=value; lines. Pretty-printed JSON and other text
// that merely starts with a brace is not an image header.
bool keywordHeaderFollows(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (n <= 0)
        return false;
    const std::string head(buffer, static_cast<size_t>(n));
    const size_t brace = head.find('{');
    const size_t start = head.find('\n', brace);
    if (brace == std::string::npos || start == std::string::npos)
        return false;
    const size_t end = head.find('\n', start + 1);
    const std::string line = head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    const size_t eq = line.find('=');
    return eq != std::string::npos && eq > 0 && line.find(';', eq) != std::string::npos;
}

}  // namespace

FileKind classifyFile(const std::string& path, std::string& message)
{
    std::string keyword;
    try {
        keyword = guessFormat(path);
    } catch (TarvexException& e) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            message = e.getMessage();
            return FileKind::Unreadable;
        }
        close(fd);
        return FileKind::Other;  // shorter than any signature
    }
    if (keyword == "adsc")
        return keywordHeaderFollows(path) ? FileKind::Image : FileKind::Other;
    // The loader hands every other signature to the MAR reader; only files
    // that reader identifies (mar345 byte-order word, mar300 packed file, MAR
    // CCD frame tag) are images, so that a stray TIFF or text file is skipped
    // rather than reported as a failure.
    if (keyword == "mar" || keyword == "unknown")
        return is_mar(path) > 0 ? FileKind::Image : FileKind::Other;
    return FileKind::Image;
}

}  // namespace QX
