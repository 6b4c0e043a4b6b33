// Pieces shared by the Oxford module's sources; not part of its interface.
#ifndef QUORBIN_OXFORD_MIVO_SHARED_H
#define QUORBIN_OXFORD_MIVO_SHARED_H

#include "FileIO.h"
#include "Mivo.h"

#include <cstdio>

namespace Mivo {

// Closes a stdio stream on every path out of a scope.
using FileCloser = QX::StdioFile;

inline bool isVersion2(const iformats_header_tag* header)
{
    return header->fversion == 2.0f;
}

inline long dataOffset(const iformats_header_tag* header)
{
    return isVersion2(header) ? MIVO_DATA_OFFSET_VER2 : MIVO_DATA_OFFSET_VER3;
}

// Sizes of the binary sections by header version.
struct SectionSizes {
    long general;
    long special;
    long gonio;
    long statistics;
    long history;
};
constexpr SectionSizes kSectionsVer2 = {512, 512, 1024, 256, 2048};
constexpr SectionSizes kSectionsVer3 = {512, 768, 1024, 512, 2048};

}  // namespace Mivo

#endif
