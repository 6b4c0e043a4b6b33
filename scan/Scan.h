// The work done for one file: is it an image the library reads, and if so its
// named fields, the gain estimate and the preview, for its first frame or for
// every frame of its series.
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
    bool eachFrame = false;  // one record per frame of a series
};

struct ScanRecord {
    enum class Status { Read, Failed, Skipped };
    Status status = Status::Skipped;
    std::string path;
    std::string shownPath;  // how a table shows the path (empty: the path itself)
    int frame = -1;         // the frame described, numbered from 0; -1 when not known
    int frames = 0;         // images in the file's series; 0 when not known
    std::vector<QX::FieldValue> fields;
    bool hasGain = false;
    double gain = 0;
    std::string thumbnail;  // path of the preview written, if any
    std::string error;      // the library's message, for a file not read
    std::string warning;    // a problem that did not stop the read (preview not written)
};

// The file's first frame, with the length of its series. A file found in a
// folder is skipped unless its first bytes are those of an image; a file named
// by the user is always read, so that the reader says why it is not one.
// thumbnailPath is where the preview goes (used only with settings.thumbnails).
// The library must be in a silent console mode: this runs on worker threads.
ScanRecord scanFile(const std::string& path, const std::string& thumbnailPath, const ScanSettings& settings,
                    bool named = false);

// Frame `frame` (1 to frames - 1) of a series whose first frame scanFile read.
// With settings.eachFrame the previews of a series carry their frame numbers,
// the first frame's included.
ScanRecord scanFrame(const std::string& path, int frame, int frames, const std::string& thumbnailPath,
                     const ScanSettings& settings);

}  // namespace scan

#endif
