#include "h5lib.h"

#include "SharedLibrary.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <set>


namespace QH5 {

namespace {

// Where Debian installs the HDF5 filter plugins (bitshuffle, LZ4, ...).
const char* const kPluginDir = "/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins";

// Debian's plugin for each filter id.
struct Plugin {
    int id;
    const char* file;
};
const Plugin kPlugins[] = {{32008, "libh5bshuf.so"}, {32004, "libh5lz4.so"},  {32000, "libh5LZF.so"},
                           {32001, "libH5Zblosc.so"}, {307, "libh5bz2.so"},   {32013, "libh5zzfp.so"}};

bool bindType(QX::SharedLibrary& so, hid_t& id, const char* name)
{
    const hid_t* address = static_cast<const hid_t*>(so.symbol(name));
    if (!address)
        return false;
    id = *address;
    return true;
}

struct Loaded {
    Library api{};
    std::string error;
    bool ok = false;
};

Loaded* loadLibrary()
{
    Loaded* loaded = new Loaded();
    static QX::SharedLibrary so({"libhdf5_serial.so.103", "libhdf5_serial.so", "libhdf5.so.103", "libhdf5.so"});
    if (!so.isOpen()) {
        loaded->error = so.error();
        return loaded;
    }
    Library& a = loaded->api;
    const bool bound =
        so.bind(a.open, "H5open") && so.bind(a.setErrorHandler, "H5Eset_auto2") &&
        so.bind(a.appendPluginPath, "H5PLappend") && so.bind(a.filterAvailable, "H5Zfilter_avail") &&
        so.bind(a.filterRegister, "H5Zregister") &&
        so.bind(a.fileOpen, "H5Fopen") && so.bind(a.fileClose, "H5Fclose") &&
        so.bind(a.objectOpen, "H5Oopen") && so.bind(a.objectClose, "H5Oclose") &&
        so.bind(a.linkExists, "H5Lexists") && so.bind(a.linkInfo, "H5Lget_info") &&
        so.bind(a.linkValue, "H5Lget_val") && so.bind(a.unpackExternalLink, "H5Lunpack_elink_val") &&
        so.bind(a.datasetOpen, "H5Dopen2") && so.bind(a.datasetClose, "H5Dclose") &&
        so.bind(a.datasetSpace, "H5Dget_space") && so.bind(a.datasetType, "H5Dget_type") &&
        so.bind(a.datasetCreationList, "H5Dget_create_plist") && so.bind(a.datasetRead, "H5Dread") &&
        so.bind(a.datasetReadChunk, "H5Dread_chunk") &&
        so.bind(a.chunkStorageSize, "H5Dget_chunk_storage_size") &&
        so.bind(a.reclaimVariable, "H5Dvlen_reclaim") && so.bind(a.attributeExists, "H5Aexists") &&
        so.bind(a.attributeOpen, "H5Aopen") && so.bind(a.attributeClose, "H5Aclose") &&
        so.bind(a.attributeType, "H5Aget_type") && so.bind(a.attributeSpace, "H5Aget_space") &&
        so.bind(a.attributeRead, "H5Aread") && so.bind(a.spaceCreate, "H5Screate_simple") &&
        so.bind(a.spaceClose, "H5Sclose") && so.bind(a.spaceRank, "H5Sget_simple_extent_ndims") &&
        so.bind(a.spaceDims, "H5Sget_simple_extent_dims") &&
        so.bind(a.spacePoints, "H5Sget_simple_extent_npoints") &&
        so.bind(a.selectHyperslab, "H5Sselect_hyperslab") &&
        so.bind(a.selectionBounds, "H5Sget_select_bounds") && so.bind(a.typeClass, "H5Tget_class") &&
        so.bind(a.typeSize, "H5Tget_size") && so.bind(a.typeSign, "H5Tget_sign") &&
        so.bind(a.typeOrder, "H5Tget_order") && so.bind(a.typeIsVariableString, "H5Tis_variable_str") &&
        so.bind(a.typeCopy, "H5Tcopy") && so.bind(a.typeSetSize, "H5Tset_size") &&
        so.bind(a.typeSetStringPad, "H5Tset_strpad") &&
        so.bind(a.typeClose, "H5Tclose") && so.bind(a.listClose, "H5Pclose") &&
        so.bind(a.layout, "H5Pget_layout") && so.bind(a.chunkDims, "H5Pget_chunk") &&
        so.bind(a.filterCount, "H5Pget_nfilters") && so.bind(a.filterInfo, "H5Pget_filter2") &&
        so.bind(a.virtualCount, "H5Pget_virtual_count") &&
        so.bind(a.virtualFilename, "H5Pget_virtual_filename") &&
        so.bind(a.virtualDatasetName, "H5Pget_virtual_dsetname") &&
        so.bind(a.virtualSpace, "H5Pget_virtual_vspace");
    if (!bound || a.open() < 0) {
        loaded->error = bound ? "the HDF5 library failed to initialise" : so.error();
        return loaded;
    }
    // The predefined type ids exist only after H5open.
    const bool types = bindType(so, a.nativeUint8, "H5T_NATIVE_UINT8_g") &&
                       bindType(so, a.nativeUint16, "H5T_NATIVE_UINT16_g") &&
                       bindType(so, a.nativeUint32, "H5T_NATIVE_UINT32_g") &&
                       bindType(so, a.nativeUint64, "H5T_NATIVE_UINT64_g") &&
                       bindType(so, a.nativeInt8, "H5T_NATIVE_INT8_g") &&
                       bindType(so, a.nativeInt16, "H5T_NATIVE_INT16_g") &&
                       bindType(so, a.nativeInt32, "H5T_NATIVE_INT32_g") &&
                       bindType(so, a.nativeInt64, "H5T_NATIVE_INT64_g") &&
                       bindType(so, a.nativeDouble, "H5T_NATIVE_DOUBLE_g");
    if (!types) {
        loaded->error = so.error();
        return loaded;
    }
    // Failures are reported by our own messages; the library's error stack
    // would otherwise be printed on standard error for every probe of an
    // optional field.
    a.setErrorHandler(H5E_DEFAULT, nullptr, nullptr);
    // Debian's HDF5 looks in its plugin folder by default, unless
    // HDF5_PLUGIN_PATH names others; the folder is added so that the filters
    // are found in that case too.
    a.appendPluginPath(kPluginDir);
    loaded->ok = true;
    return loaded;
}

}  // namespace

const Library* library(std::string* why)
{
    std::lock_guard<std::recursive_mutex> hold(libraryLock());
    static Loaded* loaded = loadLibrary();
    if (!loaded->ok) {
        if (why)
            *why = loaded->error;
        return nullptr;
    }
    return &loaded->api;
}

void registerKnownFilter(const Library& library, int id)
{
    static std::set<int> tried;
    if (!tried.insert(id).second)
        return;
    const char* preload = getenv("HDF5_PLUGIN_PRELOAD");
    if (preload && strcmp(preload, "::") == 0)
        return;
    for (const Plugin& p : kPlugins) {
        if (p.id != id)
            continue;
        const std::string path = std::string(kPluginDir) + "/" + p.file;
        static std::list<QX::SharedLibrary> kept;  // a registered filter's code must stay loaded
        QX::SharedLibrary& so = kept.emplace_back(std::initializer_list<const char*>{path.c_str()});
        const void* (*info)() = nullptr;
        if (so.isOpen() && so.bind(info, "H5PLget_plugin_info") && info())
            library.filterRegister(info());
        return;
    }
}

std::recursive_mutex& libraryLock()
{
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace QH5
