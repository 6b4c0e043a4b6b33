// The work done for one file: is it an image the library reads, and if so its
// named fields, the gain estimate and the preview.
#ifndef QUORBIN_SCAN_SCAN_H
#define QUORBIN_SCAN_SCAN_H

#include <string>
#include <vector>

#include "RecordFields.h"

namespace scan {

struct ScanSettings {
    bool gain = false;
    bool mask = false;
    bool thumbnails = false;
};

struct ScanRecord {
    enum class Status { Read, Failed, Skipped };
    Status status = Status::Skipped;
    std::string path;
    std::vector<QX::FieldValue> fields;
    bool hasGain = false;
    double gain = 0;
    std::string thumbnail;  // path of the preview written, if any
    std::string error;      // the library's message, for a file not read
    std::string warning;    // a problem that did not stop the read (preview not written)
};

// thumbnailPath is where the preview goes (used only with settings.thumbnails).
// The library must be in a silent console mode: this runs on worker threads.
ScanRecord scanFile(const std::string& path, const std::string& thumbnailPath, const ScanSettings& settings);

}  // namespace scan

#endif
