// Pieces of the NeXus reader shared by its sources: nexus_find.cpp finds the
// detector group and the dataset holding the frames, nexus.cpp reads the
// header fields and the frames.
#ifndef QUORBIN_NEXUS_PARTS_H
#define QUORBIN_NEXUS_PARTS_H

#include <string>
#include <vector>

#include "h5access.h"

namespace QX {
namespace nexusparts {

// Where the frames of the file are.
struct ImageSource {
    enum Kind {
        None,           // no dataset that could hold them
        Dataset,        // `path`: a 2-D image or a 3-D stack whose first dimension is the series
        NumberedLinks,  // data_000001, data_000002, ... under /entry/data, each a part of the series
        Ambiguous,      // several datasets of the detector group could be the image: `candidates`
    };
    Kind kind = None;
    std::string path;
    std::vector<std::string> candidates;
};

// The detector group, with a trailing slash: /entry/instrument/detector/ when
// it is there, else the first NXdetector group of /entry/instrument (the
// first path when there is neither).
std::string detectorGroup(const QH5::File& file);

// The frames, looked for in order: /entry/data/data and the numbered data
// links of photon-counting detector masters; the NXdata group that
// /entry@default names, through its `signal`; /entry/instrument/detector/data;
// the one integer dataset of 2 or 3 dimensions in the detector group.
ImageSource findImage(const QH5::File& file, const std::string& detector);

}  // namespace nexusparts
}  // namespace QX

#endif
