#include "Scan.h"
#include "formats.h"

#include <cstring>
#include <exception>
#include <memory>

#include "Completeness.h"
#include "Tarvex.h"
#include "Thumbnail.h"
#include "ImageFile.h"

namespace scan {

namespace {

// A failed read reports the reader's message, unless the file is short of
// what its header announces: then the header's fields and that shortness.
void failed(ScanRecord& record, const std::string& message)
{
    record.status = ScanRecord::Status::Failed;
    record.fields.clear();
    record.hasGain = false;
    record.thumbnail.clear();
    record.error = message;
    try {
        QX::Tarvex header;
        header.loadHeader(record.path.c_str());
        const QX::Completeness whole = QX::checkCompleteness(header);
        if (!whole.complete()) {
            record.fields = QX::recordFields(header);
            record.error = whole.message();
        }
    } catch (QX::TarvexException&) {
        // The header is unreadable too: the first message stands.
    }
}

}  // namespace

ScanRecord scanFile(const std::string& path, const std::string& thumbnailPath, const ScanSettings& settings)
{
    ScanRecord record;
    record.path = path;
    std::string message;
    switch (QX::classifyFile(path, message)) {
    case QX::FileKind::Other:
        record.status = ScanRecord::Status::Skipped;
        return record;
    case QX::FileKind::Unreadable:
        record.status = ScanRecord::Status::Failed;
        record.error = message;
        return record;
    case QX::FileKind::Image:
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
        // A file cut inside its pixels reads as a header alone: its fields
        // are kept, and its shortness is the record's error.
        const QX::Completeness whole = QX::checkCompleteness(*image);
        if (!whole.complete()) {
            record.status = ScanRecord::Status::Failed;
            record.error = whole.message();
            return record;
        }
        if (settings.gain) {
            record.gain = image->gain();
            record.hasGain = true;
        }
        if (settings.thumbnails) {
            const QX::Format* family = QX::formatOfRecord(*image);
            const bool signedCounts = family && family->negativeCells == QX::NegativeCells::Counts;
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
        failed(record, e.getMessage());
    } catch (const std::exception& e) {
        failed(record, e.what());
    }
    return record;
}

}  // namespace scan
