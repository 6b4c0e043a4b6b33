#include "Scan.h"
#include "formats.h"

#include <exception>
#include <memory>

#include "Tarvex.h"
#include "Thumbnail.h"
#include "ImageFile.h"

namespace scan {

namespace {

// "DIR/run1_f.h5.png" for frame 7 of 120 gives "DIR/run1_f.h5-frame007.png":
// zero-padded, so that the previews of a series sort in frame order.
std::string framePreviewPath(const std::string& base, int frame, int frames)
{
    const std::string extension = ".png";
    std::string stem = base;
    if (stem.size() >= extension.size() && stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0)
        stem.resize(stem.size() - extension.size());
    std::string number = std::to_string(frame);
    const size_t digits = std::to_string(frames - 1).size();
    if (number.size() < digits)
        number.insert(0, digits - number.size(), '0');
    return stem + "-frame" + number + extension;
}

// Reads one frame of an image file into record: its fields, gain and preview.
// record.frames holds the series length when it is known already, so that a
// frame that fails still says which series it belongs to.
void readFrame(const std::string& path, int frame, const std::string& thumbnailPath, const ScanSettings& settings,
               ScanRecord& record)
{
    try {
        auto image = std::make_unique<QX::Tarvex>();
        const bool pixels = settings.gain || settings.thumbnails;
        if (pixels)
            image->load(path.c_str(), frame);
        else
            image->loadHeader(path.c_str(), frame);
        record.fields = QX::recordFields(*image);
        record.frames = image->frameCount();
        if (settings.gain) {
            record.gain = image->gain();
            record.hasGain = true;
        }
        if (settings.thumbnails) {
            const std::string previewPath = settings.eachFrame && record.frames > 1
                                                ? framePreviewPath(thumbnailPath, frame, record.frames)
                                                : thumbnailPath;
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
            if (writePng(previewPath, preview, why))
                record.thumbnail = previewPath;
            else
                record.warning = "cannot write " + previewPath + ": " + why;
        }
        record.status = ScanRecord::Status::Read;
        return;
    } catch (QX::TarvexException& e) {
        record.error = e.getMessage();
    } catch (const std::exception& e) {
        record.error = e.what();
    }
    record.status = ScanRecord::Status::Failed;
    record.fields.clear();
    record.hasGain = false;
}

}  // namespace

ScanRecord scanFile(const std::string& path, const std::string& thumbnailPath, const ScanSettings& settings,
                    bool named)
{
    ScanRecord record;
    record.path = path;
    std::string message;
    switch (named ? QX::FileKind::Image : QX::classifyFile(path, message)) {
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
    readFrame(path, 0, thumbnailPath, settings, record);
    if (record.status == ScanRecord::Status::Read)
        record.frame = 0;
    else
        record.frames = 0;  // the file itself, not a frame of it, could not be read
    return record;
}

ScanRecord scanFrame(const std::string& path, int frame, int frames, const std::string& thumbnailPath,
                     const ScanSettings& settings)
{
    ScanRecord record;
    record.path = path;
    record.frame = frame;
    record.frames = frames;
    readFrame(path, frame, thumbnailPath, settings, record);
    return record;
}

}  // namespace scan
