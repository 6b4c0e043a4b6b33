#include "h5lib.h"

#include "SharedLibrary.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <utility>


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

// Binds each function pointer to the symbol whose name follows it, in order,
// stopping at the first one missing (so.error() names it).
bool bindAll(QX::SharedLibrary&)
{
    return true;
}

template <typename Function, typename... Rest>
bool bindAll(QX::SharedLibrary& so, Function*& function, const char* name, Rest&&... rest)
{
    return so.bind(function, name) && bindAll(so, std::forward<Rest>(rest)...);
}

// The predefined type ids, each a variable of the library.
struct TypeSymbol {
    hid_t Library::*id;
    const char* name;
};
const TypeSymbol kTypeSymbols[] = {
    {&Library::nativeUint8, "H5T_NATIVE_UINT8_g"},   {&Library::nativeUint16, "H5T_NATIVE_UINT16_g"},
    {&Library::nativeUint32, "H5T_NATIVE_UINT32_g"}, {&Library::nativeUint64, "H5T_NATIVE_UINT64_g"},
    {&Library::nativeInt8, "H5T_NATIVE_INT8_g"},     {&Library::nativeInt16, "H5T_NATIVE_INT16_g"},
    {&Library::nativeInt32, "H5T_NATIVE_INT32_g"},   {&Library::nativeInt64, "H5T_NATIVE_INT64_g"},
    {&Library::nativeDouble, "H5T_NATIVE_DOUBLE_g"},
};

bool bindTypes(QX::SharedLibrary& so, Library& api)
{
    for (const TypeSymbol& t : kTypeSymbols) {
        const hid_t* address = static_cast<const hid_t*>(so.symbol(t.name));
        if (!address)
            return false;
        api.*t.id = *address;
    }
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
    const bool bound = bindAll(so,
        a.open, "H5open", a.setErrorHandler, "H5Eset_auto2", a.clearErrors, "H5Eclear2", a.appendPluginPath, "H5PLappend",
        a.filterAvailable, "H5Zfilter_avail", a.filterRegister, "H5Zregister", a.fileOpen, "H5Fopen",
        a.fileClose, "H5Fclose", a.objectOpen, "H5Oopen", a.objectClose, "H5Oclose", a.linkExists, "H5Lexists",
        a.linkInfo, "H5Lget_info", a.linkValue, "H5Lget_val", a.unpackExternalLink, "H5Lunpack_elink_val",
        a.linkNameByIndex, "H5Lget_name_by_idx", a.groupInfo, "H5Gget_info",
        a.datasetOpen, "H5Dopen2", a.datasetClose, "H5Dclose", a.datasetSpace, "H5Dget_space",
        a.datasetType, "H5Dget_type", a.datasetCreationList, "H5Dget_create_plist", a.datasetRead, "H5Dread",
        a.datasetReadChunk, "H5Dread_chunk", a.chunkStorageSize, "H5Dget_chunk_storage_size",
        a.reclaimVariable, "H5Dvlen_reclaim", a.attributeExists, "H5Aexists", a.attributeOpen, "H5Aopen",
        a.attributeClose, "H5Aclose", a.attributeType, "H5Aget_type", a.attributeSpace, "H5Aget_space",
        a.attributeRead, "H5Aread", a.spaceCreate, "H5Screate_simple", a.spaceClose, "H5Sclose",
        a.spaceRank, "H5Sget_simple_extent_ndims", a.spaceDims, "H5Sget_simple_extent_dims",
        a.spacePoints, "H5Sget_simple_extent_npoints", a.selectHyperslab, "H5Sselect_hyperslab",
        a.selectionBounds, "H5Sget_select_bounds", a.typeClass, "H5Tget_class", a.typeSize, "H5Tget_size",
        a.typeSign, "H5Tget_sign", a.typeOrder, "H5Tget_order", a.typeIsVariableString, "H5Tis_variable_str",
        a.typeCopy, "H5Tcopy", a.typeSetSize, "H5Tset_size", a.typeSetStringPad, "H5Tset_strpad",
        a.typeClose, "H5Tclose", a.listClose, "H5Pclose", a.layout, "H5Pget_layout", a.chunkDims, "H5Pget_chunk",
        a.filterCount, "H5Pget_nfilters", a.filterInfo, "H5Pget_filter2", a.virtualCount, "H5Pget_virtual_count",
        a.virtualFilename, "H5Pget_virtual_filename", a.virtualDatasetName, "H5Pget_virtual_dsetname",
        a.virtualSpace, "H5Pget_virtual_vspace");
    if (!bound || a.open() < 0) {
        loaded->error = bound ? "the HDF5 library failed to initialise" : so.error();
        return loaded;
    }
    // The predefined type ids exist only after H5open.
    if (!bindTypes(so, a)) {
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
