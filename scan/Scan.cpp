#include "Scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>

#include "Tarvex.h"
#include "Thumbnail.h"
#include "mar.h"

namespace scan {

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
        keyword = QX::guessFormat(path);
    } catch (QX::TarvexException& e) {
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

ScanRecord scanFile(const std::string& path, const std::string& thumbnailPath, const ScanSettings& settings)
{
    ScanRecord record;
    record.path = path;
    std::string message;
    switch (classifyFile(path, message)) {
    case FileKind::Other:
        record.status = ScanRecord::Status::Skipped;
        return record;
    case FileKind::Unreadable:
        record.status = ScanRecord::Status::Failed;
        record.error = message;
        return record;
    case FileKind::Image:
        break;
    }

    try {
        auto image = std::make_unique<QX::Tarvex>();
        const bool pixels = settings.gain || settings.thumbnails;
        if (pixels)
            image->load(path.c_str());
        else
            image->loadHeader(path.c_str());
        record.fields = QX::recordFields(*image);
        if (settings.gain) {
            record.gain = image->gain();
            record.hasGain = true;
        }
        if (settings.thumbnails) {
            // Oxford frames are stored dark-subtracted: their negative cells are counts.
            const bool signedCounts = std::strcmp(image->getFormat(), "OXFORD-DIFFRACTION") == 0;
            RgbImage preview =
                renderThumbnail(image->getImage(), image->getWidth(), image->getHeight(), 512, signedCounts);
            if (settings.mask) {
                try {
                    char* options = image->autoMask(0, 0);
                    const std::unique_ptr<char[]> owned(options);
                    drawOutline(preview, parseMaskOptions(options));
                } catch (QX::TarvexException&) {
                    // No beam stop found: the preview is drawn without one.
                }
            }
            std::string why;
            if (writePng(thumbnailPath, preview, why))
                record.thumbnail = thumbnailPath;
            else
                record.warning = "cannot write " + thumbnailPath + ": " + why;
        }
        record.status = ScanRecord::Status::Read;
    } catch (QX::TarvexException& e) {
        record.status = ScanRecord::Status::Failed;
        record.fields.clear();
        record.hasGain = false;
        record.error = e.getMessage();
    } catch (const std::exception& e) {
        record.status = ScanRecord::Status::Failed;
        record.fields.clear();
        record.hasGain = false;
        record.error = e.what();
    }
    return record;
}

}  // namespace scan
