// Dataset walks: which files are images the library reads.
#include "ImageFile.h"

#include "Tarvex.h"
#include "formats.h"

namespace QX {

FileKind classifyFile(const std::string& path, std::string& message)
{
    Probe probe;
    if (!readProbe(path, probe)) {
        message = "guessFormat had an error opening file: " + path;
        return FileKind::Unreadable;
    }
    if (probe.bytes.size() < 4)
        return FileKind::Other;  // shorter than any signature
    // A signature that other files share (a brace, the TIFF byte order
    // mark) counts only when its family's own check accepts the file, so
    // that a stray TIFF, JSON or text file is skipped rather than reported
    // as a failure.
    bool confirmed = false;
    chooseFormat(probe, &confirmed);
    return confirmed ? FileKind::Image : FileKind::Other;
}

}  // namespace QX
