#include "Scan.h"
#include "formats.h"

#include <cstring>
#include <exception>
#include <memory>

#include "Tarvex.h"
#include "Thumbnail.h"
#include "ImageFile.h"

namespace scan {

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
    } catch (QX::TarvexRefusal&) {
        // A colour picture or a map of fractions beside the frames: not an
        // image of counts, so skipped as a file of another kind would be.
        record = ScanRecord();
        record.path = path;
        record.status = ScanRecord::Status::Skipped;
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
