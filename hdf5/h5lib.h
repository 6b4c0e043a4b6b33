// The HDF5 library, opened on first use and bound function by function: the
// command starts without it, and only a file that needs it pays for loading
// it. The declarations come from hdf5.h (types only; nothing is linked).
#ifndef QUORBIN_H5LIB_H
#define QUORBIN_H5LIB_H

#include <hdf5.h>

#include <mutex>
#include <string>

namespace QH5 {

struct Library {
    herr_t (*open)();
    herr_t (*setErrorHandler)(hid_t, H5E_auto2_t, void*);
    herr_t (*clearErrors)(hid_t);
    herr_t (*appendPluginPath)(const char*);
    htri_t (*filterAvailable)(H5Z_filter_t);
    herr_t (*filterRegister)(const void*);

    hid_t (*fileOpen)(const char*, unsigned, hid_t);
    herr_t (*fileClose)(hid_t);

    hid_t (*objectOpen)(hid_t, const char*, hid_t);
    herr_t (*objectClose)(hid_t);
    htri_t (*linkExists)(hid_t, const char*, hid_t);
    herr_t (*linkInfo)(hid_t, const char*, H5L_info_t*, hid_t);
    herr_t (*linkValue)(hid_t, const char*, void*, size_t, hid_t);
    herr_t (*unpackExternalLink)(const void*, size_t, unsigned*, const char**, const char**);
    ssize_t (*linkNameByIndex)(hid_t, const char*, H5_index_t, H5_iter_order_t, hsize_t, char*, size_t, hid_t);
    herr_t (*groupInfo)(hid_t, H5G_info_t*);

    hid_t (*datasetOpen)(hid_t, const char*, hid_t);
    herr_t (*datasetClose)(hid_t);
    hid_t (*datasetSpace)(hid_t);
    hid_t (*datasetType)(hid_t);
    hid_t (*datasetCreationList)(hid_t);
    herr_t (*datasetRead)(hid_t, hid_t, hid_t, hid_t, hid_t, void*);
    herr_t (*datasetReadChunk)(hid_t, hid_t, const hsize_t*, uint32_t*, void*);
    herr_t (*chunkStorageSize)(hid_t, const hsize_t*, hsize_t*);
    herr_t (*reclaimVariable)(hid_t, hid_t, hid_t, void*);

    htri_t (*attributeExists)(hid_t, const char*);
    hid_t (*attributeOpen)(hid_t, const char*, hid_t);
    herr_t (*attributeClose)(hid_t);
    hid_t (*attributeType)(hid_t);
    hid_t (*attributeSpace)(hid_t);
    herr_t (*attributeRead)(hid_t, hid_t, void*);

    hid_t (*spaceCreate)(int, const hsize_t*, const hsize_t*);
    herr_t (*spaceClose)(hid_t);
    int (*spaceRank)(hid_t);
    int (*spaceDims)(hid_t, hsize_t*, hsize_t*);
    hssize_t (*spacePoints)(hid_t);
    herr_t (*selectHyperslab)(hid_t, H5S_seloper_t, const hsize_t*, const hsize_t*, const hsize_t*,
                              const hsize_t*);
    herr_t (*selectionBounds)(hid_t, hsize_t*, hsize_t*);

    H5T_class_t (*typeClass)(hid_t);
    size_t (*typeSize)(hid_t);
    H5T_sign_t (*typeSign)(hid_t);
    H5T_order_t (*typeOrder)(hid_t);
    htri_t (*typeIsVariableString)(hid_t);
    hid_t (*typeCopy)(hid_t);
    herr_t (*typeSetSize)(hid_t, size_t);
    herr_t (*typeSetStringPad)(hid_t, H5T_str_t);
    herr_t (*typeClose)(hid_t);

    herr_t (*listClose)(hid_t);
    H5D_layout_t (*layout)(hid_t);
    int (*chunkDims)(hid_t, int, hsize_t*);
    int (*filterCount)(hid_t);
    H5Z_filter_t (*filterInfo)(hid_t, unsigned, unsigned*, size_t*, unsigned*, size_t, char*, unsigned*);
    herr_t (*virtualCount)(hid_t, size_t*);
    ssize_t (*virtualFilename)(hid_t, size_t, char*, size_t);
    ssize_t (*virtualDatasetName)(hid_t, size_t, char*, size_t);
    hid_t (*virtualSpace)(hid_t, size_t);

    // Predefined types: variables of the library, valid once it is open.
    hid_t nativeUint8, nativeUint16, nativeUint32, nativeUint64;
    hid_t nativeInt8, nativeInt16, nativeInt32, nativeInt64;
    hid_t nativeDouble;
};

// The bound library, or nullptr with the reason in *why. Loaded once per
// process; the library's own error printing is switched off.
const Library* library(std::string* why);

// Registers the Debian plugin of a known filter id directly (holding the
// lock). The library would otherwise find it by opening every plugin of the
// folder in turn, with their own libraries, until one answers to the id.
// Plugins switched off (HDF5_PLUGIN_PRELOAD="::") stay off.
void registerKnownFilter(const Library& library, int id);

// The library is built without thread safety: every call into it holds this.
std::recursive_mutex& libraryLock();

}  // namespace QH5

#endif
