// Whether a file found while walking a dataset is an image the library reads.
// The dataset command and the Python catalogue both walk folders of mixed
// files; they skip what is not an image and report what cannot be opened.
#ifndef QUORBIN_IMAGE_FILE_H
#define QUORBIN_IMAGE_FILE_H

#include <string>

namespace QX {

enum class FileKind { Image, Unreadable, Other };

// Decides from the first bytes, as the load driver would, without reading the
// header: Image when a reader claims the signature, Other for files of other
// kinds (to be skipped), Unreadable when the file cannot be opened (message
// then holds the library's message).
FileKind classifyFile(const std::string& path, std::string& message);

}  // namespace QX

#endif
