#include "h5access.h"

#include "bitshuffle_lz4.h"
#include "FileStamp.h"
#include "deflate_chunk.h"
#include "h5lib.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace QH5 {

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// Closes an id of the library on every path out of a scope.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*close)(hid_t)) : id(id), close(close) {}
    ~Id() { reset(); }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    operator hid_t() const { return id; }
    bool ok() const { return id >= 0; }
    void reset()
    {
        if (id >= 0)
            close(id);
        id = -1;
    }
    void reset(hid_t newId, herr_t (*newClose)(hid_t))
    {
        reset();
        id = newId;
        close = newClose;
    }

private:
    hid_t id = -1;
    herr_t (*close)(hid_t) = nullptr;
};

// Filters by id, for the messages.
struct FilterName {
    int id;
    const char* name;
};
const FilterName kFilterNames[] = {
    {1, "deflate"},   {2, "shuffle"},       {307, "bzip2"}, {32000, "LZF"},   {32001, "Blosc"},
    {32004, "LZ4"},   {32008, "bitshuffle/LZ4"}, {32013, "zfp"}, {32015, "Zstandard"},
};

std::string filterDescription(int id)
{
    std::string text = std::to_string(id);
    for (const FilterName& f : kFilterNames)
        if (f.id == id)
            return text + " (" + f.name + ")";
    return text;
}

// H5F_ACC_RDONLY without the macro's call into the library, which would
// make the library a link-time dependency.
const unsigned kReadOnly = 0x0000u;
// H5F_OBJ_FILE, for the same reason.
const unsigned kFileObjects = 0x0001u;
const int kBitshuffleFilter = 32008;
const unsigned kBitshuffleLz4Mode = 2;
const int kMaxRank = 32;
// A text value longer than this is not a header field.
const size_t kMaxTextBytes = 1 << 20;
// Rows read at a time for 64-bit pixels, which need a buffer of their own.
const long long kWideRowsPerRead = 64;

bool isNumeric(H5T_class_t c)
{
    return c == H5T_INTEGER || c == H5T_FLOAT;
}

// Reads a text value from a dataset or an attribute holding one string.
Status readTextObject(const Library& L, hid_t object, bool attribute, std::string& text)
{
    Id type(attribute ? L.attributeType(object) : L.datasetType(object), L.typeClose);
    Id space(attribute ? L.attributeSpace(object) : L.datasetSpace(object), L.spaceClose);
    if (!type.ok() || !space.ok())
        return H5_READ_ERROR;
    if (L.typeClass(type) != H5T_STRING)
        return H5_BAD_TYPE;
    if (L.spacePoints(space) != 1)
        return H5_BAD_SHAPE;
    // The stored type copied keeps its character set (ASCII or UTF-8): the
    // library converts between strings of one set only.
    Id memType(L.typeCopy(type), L.typeClose);
    if (!memType.ok())
        return H5_READ_ERROR;
    if (L.typeIsVariableString(type) > 0) {
        char* value = nullptr;
        const herr_t rc = attribute ? L.attributeRead(object, memType, &value)
                                    : L.datasetRead(object, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value);
        if (rc < 0)
            return H5_READ_ERROR;
        text = value ? std::string(value, strnlen(value, kMaxTextBytes)) : std::string();
        L.reclaimVariable(memType, space, H5P_DEFAULT, &value);
        return H5_OK;
    }
    const size_t bytes = L.typeSize(type);
    if (bytes == 0 || bytes > kMaxTextBytes)
        return H5_BAD_SHAPE;
    // One byte more than stored, so that a string filling its field keeps its
    // last character when converted to a terminated one.
    if (L.typeSetSize(memType, bytes + 1) < 0 || L.typeSetStringPad(memType, H5T_STR_NULLTERM) < 0)
        return H5_READ_ERROR;
    std::vector<char> buffer(bytes + 2, '\0');
    const herr_t rc = attribute ? L.attributeRead(object, memType, buffer.data())
                                : L.datasetRead(object, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
    if (rc < 0)
        return H5_READ_ERROR;
    text.assign(buffer.data(), strnlen(buffer.data(), bytes + 1));
    return H5_OK;
}

// The "units" attribute of a dataset, or empty.
std::string unitsOf(const Library& L, hid_t dataset)
{
    if (L.attributeExists(dataset, "units") <= 0)
        return std::string();
    Id attribute(L.attributeOpen(dataset, "units", H5P_DEFAULT), L.attributeClose);
    std::string units;
    if (!attribute.ok() || readTextObject(L, attribute, true, units) != H5_OK)
        return std::string();
    return units;
}

uint32_t saturate(long long v)
{
    if (v < 0)
        return static_cast<uint32_t>(static_cast<int32_t>(std::max<long long>(v, INT32_MIN)));
    return v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Widens `count` packed elements of type T from `source` into 32-bit cells,
// sign-extending signed types. The elements pass through a buffer of one
// block, which lets the compiler vectorise the loop and makes the widening
// safe in place: with the elements at the tail of `cells`, writing the cells
// of a block only reaches elements of that block or earlier ones.
template <typename T>
void widenBlocks(const uint8_t* source, uint32_t* cells, size_t count)
{
    constexpr size_t kBlock = 1024;
    T block[kBlock];
    for (size_t i = 0; i < count; i += kBlock) {
        const size_t n = std::min(kBlock, count - i);
        memcpy(block, source + i * sizeof(T), n * sizeof(T));
        for (size_t k = 0; k < n; ++k)
            cells[i + k] = static_cast<uint32_t>(static_cast<int32_t>(block[k]));
    }
}

// Widens `count` packed little-endian elements at the tail of `cells` (or
// anywhere not before them, or apart from them) forwards in place.
void widenInPlace(const uint8_t* source, size_t elementBytes, bool isSigned, uint32_t* cells, size_t count)
{
    switch (elementBytes) {
    case 1:
        return isSigned ? widenBlocks<int8_t>(source, cells, count) : widenBlocks<uint8_t>(source, cells, count);
    case 2:
        return isSigned ? widenBlocks<int16_t>(source, cells, count) : widenBlocks<uint16_t>(source, cells, count);
    default:
        if (source != reinterpret_cast<const uint8_t*>(cells))
            memmove(cells, source, count * sizeof(uint32_t));
    }
}

hid_t nativeInteger(const Library& L, size_t bytes, bool isSigned)
{
    switch (bytes) {
    case 1: return isSigned ? L.nativeInt8 : L.nativeUint8;
    case 2: return isSigned ? L.nativeInt16 : L.nativeUint16;
    case 4: return isSigned ? L.nativeInt32 : L.nativeUint32;
    default: return isSigned ? L.nativeInt64 : L.nativeUint64;
    }
}

// Reads rows [row, row + rows) of a frame into `buffer` in the memory type.
bool readRows(const Library& L, hid_t dataset, hid_t fileSpace, int rank, long long frame, long long row,
              long long rows, long long width, hid_t memType, void* buffer)
{
    hsize_t start[3] = {0, 0, 0};
    hsize_t count[3] = {1, 1, 1};
    int axis = 0;
    if (rank == 3)
        start[axis++] = static_cast<hsize_t>(frame);
    start[axis] = static_cast<hsize_t>(row);
    count[axis] = static_cast<hsize_t>(rows);
    count[axis + 1] = static_cast<hsize_t>(width);
    if (L.selectHyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
        return false;
    const hsize_t cells = static_cast<hsize_t>(rows) * static_cast<hsize_t>(width);
    Id memSpace(L.spaceCreate(1, &cells, nullptr), L.spaceClose);
    return memSpace.ok() && L.datasetRead(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, buffer) >= 0;
}

// The codecs decoded here rather than through the library's pipeline.
enum class ChunkCodec { None, BitshuffleLz4, Deflate };

// The chunk of a frame stored one chunk per frame, in a byte order this
// machine reads, by the bitshuffle filter in LZ4 mode or by deflate alone:
// read raw and decoded here (the bitshuffle one on two threads). Returns
// ChunkCodec::None (and leaves `chunk` empty) when the dataset is laid out
// otherwise and the library's own pipeline must read it.
ChunkCodec readWholeFrameChunk(const Library& L, hid_t dataset, hid_t type, int rank, const hsize_t* dims,
                               long long frame, std::vector<uint8_t>& chunk, uint32_t& filterMask, Status& status)
{
    status = H5_OK;
    const size_t elementBytes = L.typeSize(type);
    if (elementBytes > 4 || (elementBytes > 1 && L.typeOrder(type) != H5T_ORDER_LE))
        return ChunkCodec::None;
    Id dcpl(L.datasetCreationList(dataset), L.listClose);
    if (!dcpl.ok() || L.layout(dcpl) != H5D_CHUNKED || L.filterCount(dcpl) != 1)
        return ChunkCodec::None;
    unsigned flags = 0, config = 0;
    unsigned values[8] = {0};
    size_t valueCount = 8;
    const H5Z_filter_t filter = L.filterInfo(dcpl, 0, &flags, &valueCount, values, 0, nullptr, &config);
    ChunkCodec codec = ChunkCodec::None;
    if (filter == kBitshuffleFilter && valueCount >= 5 && values[4] == kBitshuffleLz4Mode)
        codec = ChunkCodec::BitshuffleLz4;
    else if (filter == H5Z_FILTER_DEFLATE && deflateAvailable())
        codec = ChunkCodec::Deflate;
    else
        return ChunkCodec::None;
    hsize_t chunkDims[kMaxRank];
    if (L.chunkDims(dcpl, kMaxRank, chunkDims) != rank)
        return ChunkCodec::None;
    for (int i = 0; i < rank; ++i)
        if (chunkDims[i] != (rank == 3 && i == 0 ? 1 : dims[i]))
            return ChunkCodec::None;
    hsize_t offset[3] = {0, 0, 0};
    if (rank == 3)
        offset[0] = static_cast<hsize_t>(frame);
    hsize_t stored = 0;
    if (L.chunkStorageSize(dataset, offset, &stored) < 0 || stored == 0)
        return ChunkCodec::None;  // not written: the library supplies the fill value
    // Compressed data larger than twice the raw frame is not a frame.
    const hsize_t raw = dims[rank - 1] * dims[rank - 2] * elementBytes;
    if (stored > 2 * raw + 4096) {
        status = H5_BAD_CHUNK;
        return codec;
    }
    chunk.resize(static_cast<size_t>(stored));
    if (L.datasetReadChunk(dataset, H5P_DEFAULT, offset, &filterMask, chunk.data()) < 0)
        status = H5_READ_ERROR;
    return codec;
}

// One of the names of a virtual mapping, asked for its length first.
bool virtualName(ssize_t (*get)(hid_t, size_t, char*, size_t), hid_t dcpl, size_t index, std::string& name)
{
    const ssize_t length = get(dcpl, index, nullptr, 0);
    if (length < 0 || static_cast<size_t>(length) > kMaxTextBytes)
        return false;
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    if (get(dcpl, index, text.data(), text.size()) < 0)
        return false;
    name = text.data();
    return true;
}

// A frame of tens of megabytes written once from start to end: backing it
// with 2 MB pages where the system allows spares most of the page faults,
// which otherwise cost as much as the decoding.
void adviseLargePages(void* start, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    const uintptr_t page = uintptr_t(2) << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

// The library keeps one error stack per thread and prints each failure on
// standard error unless printing is switched off in that thread: a probe of
// an optional field fails often, and a dataset scan calls from worker threads.
void silenceThisThread(const Library& L)
{
    thread_local bool silenced = false;
    if (!silenced) {
        L.setErrorHandler(H5E_DEFAULT, nullptr, nullptr);
        silenced = true;
    }
}

// Every public call holds the library's lock from its start to its end (one
// call at a time, whatever the build's thread safety) and starts from the
// library.
struct Call {
    Lock hold;
    const Library* L;

    explicit Call(std::string* why = nullptr) : hold(libraryLock()), L(library(why))
    {
        if (L)
            silenceThisThread(*L);
    }
    // A failure's records would otherwise stay on the thread's stack until
    // its next call; those of a worker thread that has ended keep the
    // library from closing at exit ("infinite loop closing library").
    ~Call()
    {
        if (L && hold.owns_lock())
            L->clearErrors(H5E_DEFAULT);
    }

    // H5_OK when the library is there and `path` names a link of the file.
    Status reach(const File& file, const std::string& path) const
    {
        if (!L)
            return H5_NO_LIBRARY;
        return linkExists(file, path) ? H5_OK : H5_MISSING;
    }
};

// What a call on one dataset needs of it besides the dataset itself.
enum DatasetPart : unsigned { kType = 1u, kSpace = 2u, kCreationList = 4u };

// A call on one dataset by path: `status` is H5_OK once the dataset and the
// parts asked for are open; H5_MISSING when the link or its target is not
// there, H5_READ_ERROR when the library cannot give a part.
struct DatasetCall : Call {
    Status status;
    Id dataset;
    Id type;
    Id space;
    Id creationList;

    DatasetCall(const File& file, const std::string& path, unsigned parts = 0) : status(reach(file, path))
    {
        if (status != H5_OK)
            return;
        dataset.reset(L->datasetOpen(file.handle(), path.c_str(), H5P_DEFAULT), L->datasetClose);
        if (!dataset.ok()) {
            status = H5_MISSING;
            return;
        }
        if (parts & kType)
            type.reset(L->datasetType(dataset), L->typeClose);
        if (parts & kSpace)
            space.reset(L->datasetSpace(dataset), L->spaceClose);
        if (parts & kCreationList)
            creationList.reset(L->datasetCreationList(dataset), L->listClose);
        if (((parts & kType) && !type.ok()) || ((parts & kSpace) && !space.ok()) ||
            ((parts & kCreationList) && !creationList.ok()))
            status = H5_READ_ERROR;
    }
};

struct KeptFile {
    std::string path;
    QX::FileStamp stamp;  // of the file as it was when opened
    std::shared_ptr<const File> file;
};

// Files kept open, the most recently asked for first; guarded by the
// library's lock. Never destroyed: the library closes what is open at exit.
std::vector<KeptFile>& keptFiles()
{
    static std::vector<KeptFile>* kept = new std::vector<KeptFile>();
    return *kept;
}

// Few enough to leave the descriptors of a long run flat.
const size_t kKeptFiles = 4;

// Lets go of the kept files that changed on disk (or went); each closes
// once no call is using it. The library's lock is held.
void dropChangedFiles()
{
    std::vector<KeptFile>& kept = keptFiles();
    for (size_t i = 0; i < kept.size();) {
        if (QX::sameRegularFile(QX::stampOf(kept[i].path), kept[i].stamp))
            ++i;
        else
            kept.erase(kept.begin() + static_cast<long>(i));
    }
}

}  // namespace

File::~File()
{
    if (id < 0)
        return;
    Call call;
    if (call.L)
        call.L->fileClose(id);
}

Status openFile(const std::string& path, File& file, std::string* why)
{
    Call call(why);
    const Library* L = call.L;
    if (!L)
        return H5_NO_LIBRARY;
    if (file.id >= 0)
        L->fileClose(file.id);
    // The library shares one state among the openings of a file: a kept
    // opening of a file changed since would lend the new one its old state.
    dropChangedFiles();
    file.id = L->fileOpen(path.c_str(), kReadOnly, H5P_DEFAULT);
    file.name = path;
    return file.id >= 0 ? H5_OK : H5_NOT_OPEN;
}

Status openKept(const std::string& path, std::shared_ptr<const File>& file, std::string* why)
{
    Call call(why);
    if (!call.L)
        return H5_NO_LIBRARY;
    std::vector<KeptFile>& kept = keptFiles();
    const QX::FileStamp before = QX::stampOf(path);
    const bool stamped = before.valid && before.regular;
    if (stamped)
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->path == path && QX::sameRegularFile(it->stamp, before)) {
                std::rotate(kept.begin(), it, it + 1);
                file = kept.front().file;
                return H5_OK;
            }
    auto opened = std::make_shared<File>();
    const Status status = openFile(path, *opened, why);
    if (status != H5_OK)
        return status;
    // Kept only when the file did not change while it was opened, and when
    // the opening is the file's only one: another, still in use elsewhere,
    // may be of the file before it was rewritten, and lend it that state.
    // A file written to within the last moments may be written to again
    // within the same tick of the file system's clock, unseen by its stamp.
    if (stamped && QX::settled(before) && QX::sameRegularFile(QX::stampOf(path), before) &&
        call.L->fileObjectCount(opened->handle(), kFileObjects) == 1) {
        kept.insert(kept.begin(), KeptFile{path, before, opened});
        if (kept.size() > kKeptFiles)
            kept.pop_back();
    }
    file = std::move(opened);
    return H5_OK;
}

bool unchangedSinceOpened(const File& file)
{
    Call call;
    for (const KeptFile& kept : keptFiles())
        if (kept.file.get() == &file) {
            return QX::sameRegularFile(QX::stampOf(kept.path), kept.stamp);
        }
    return false;
}

bool linkExists(const File& file, const std::string& path)
{
    Call call;
    const Library* L = call.L;
    if (!L || !file.isOpen())
        return false;
    // One lookup of the whole path: the library answers "no" (or fails,
    // which is taken as "no") when any group on the way is missing, so the
    // levels need no lookups of their own from the root.
    return L->linkExists(file.handle(), path.c_str(), H5P_DEFAULT) > 0;
}

Status readNumber(const File& file, const std::string& path, long long index, double& value, std::string* units)
{
    DatasetCall call(file, path, kType | kSpace);
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    const Id &dataset = call.dataset, &type = call.type, &space = call.space;
    if (!isNumeric(L->typeClass(type)))
        return H5_BAD_TYPE;
    const hssize_t points = L->spacePoints(space);
    if (index < 0 || points <= index)
        return H5_OUT_OF_RANGE;
    const int rank = L->spaceRank(space);
    if (rank < 0 || rank > kMaxRank)
        return H5_BAD_SHAPE;
    if (rank > 0) {
        hsize_t dims[kMaxRank], start[kMaxRank], count[kMaxRank];
        if (L->spaceDims(space, dims, nullptr) != rank)
            return H5_BAD_SHAPE;
        long long rest = index;
        for (int i = rank - 1; i >= 0; --i) {
            start[i] = static_cast<hsize_t>(rest) % dims[i];
            rest = static_cast<long long>(static_cast<hsize_t>(rest) / dims[i]);
            count[i] = 1;
        }
        if (L->selectHyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
            return H5_READ_ERROR;
    }
    const hsize_t one = 1;
    Id memSpace(L->spaceCreate(1, &one, nullptr), L->spaceClose);
    double v = 0;
    if (!memSpace.ok() ||
        L->datasetRead(dataset, L->nativeDouble, rank > 0 ? hid_t(memSpace) : H5S_ALL,
                       rank > 0 ? hid_t(space) : H5S_ALL, H5P_DEFAULT, &v) < 0)
        return H5_READ_ERROR;
    value = v;
    if (units)
        *units = unitsOf(*L, dataset);
    return H5_OK;
}

Status elementCount(const File& file, const std::string& path, long long& count)
{
    std::vector<long long> dims;
    const Status status = datasetShape(file, path, dims);
    if (status != H5_OK)
        return status;
    long long n = 1;
    for (long long d : dims) {
        if (d != 0 && n > LLONG_MAX / d)
            return H5_BAD_SHAPE;
        n *= d;
    }
    count = n;
    return H5_OK;
}

Status readText(const File& file, const std::string& path, std::string& text)
{
    DatasetCall call(file, path);
    if (call.status != H5_OK)
        return call.status;
    return readTextObject(*call.L, call.dataset, false, text);
}

Status readNumberAttribute(const File& file, const std::string& path, const char* name, double& value)
{
    Call call;
    const Status reached = call.reach(file, path);
    if (reached != H5_OK)
        return reached;
    const Library* L = call.L;
    Id object(L->objectOpen(file.handle(), path.c_str(), H5P_DEFAULT), L->objectClose);
    if (!object.ok() || L->attributeExists(object, name) <= 0)
        return H5_MISSING;
    Id attribute(L->attributeOpen(object, name, H5P_DEFAULT), L->attributeClose);
    if (!attribute.ok())
        return H5_MISSING;
    Id type(L->attributeType(attribute), L->typeClose);
    Id space(L->attributeSpace(attribute), L->spaceClose);
    if (!type.ok() || !space.ok())
        return H5_READ_ERROR;
    if (!isNumeric(L->typeClass(type)))
        return H5_BAD_TYPE;
    if (L->spacePoints(space) != 1)
        return H5_BAD_SHAPE;
    double v = 0;
    if (L->attributeRead(attribute, L->nativeDouble, &v) < 0)
        return H5_READ_ERROR;
    value = v;
    return H5_OK;
}

Status readTextAttribute(const File& file, const std::string& path, const char* name, std::string& text)
{
    Call call;
    if (!call.L)
        return H5_NO_LIBRARY;
    const Library* L = call.L;
    if (!file.isOpen() || (path != "/" && !linkExists(file, path)))
        return H5_MISSING;
    Id object(L->objectOpen(file.handle(), path.c_str(), H5P_DEFAULT), L->objectClose);
    if (!object.ok() || L->attributeExists(object, name) <= 0)
        return H5_MISSING;
    Id attribute(L->attributeOpen(object, name, H5P_DEFAULT), L->attributeClose);
    if (!attribute.ok())
        return H5_MISSING;
    return readTextObject(*L, attribute, true, text);
}

Status groupMembers(const File& file, const std::string& path, size_t limit, std::vector<std::string>& names)
{
    Call call;
    const Status reached = call.reach(file, path);
    if (reached != H5_OK)
        return reached;
    const Library* L = call.L;
    Id group(L->objectOpen(file.handle(), path.c_str(), H5P_DEFAULT), L->objectClose);
    H5G_info_t info;
    if (!group.ok() || L->groupInfo(group, &info) < 0)
        return H5_MISSING;
    names.clear();
    for (hsize_t i = 0; i < info.nlinks && names.size() < limit; ++i) {
        const ssize_t length = L->linkNameByIndex(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
        if (length <= 0 || static_cast<size_t>(length) > kMaxTextBytes)
            continue;
        std::vector<char> name(static_cast<size_t>(length) + 1, '\0');
        if (L->linkNameByIndex(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) < 0)
            continue;
        names.emplace_back(name.data());
    }
    return H5_OK;
}

Status elementType(const File& file, const std::string& path, ElementType& type)
{
    DatasetCall call(file, path, kType);
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    type.integer = L->typeClass(call.type) == H5T_INTEGER;
    type.isSigned = type.integer && L->typeSign(call.type) == H5T_SGN_2;
    type.bytes = L->typeSize(call.type);
    return H5_OK;
}

Status datasetShape(const File& file, const std::string& path, std::vector<long long>& dims)
{
    DatasetCall call(file, path, kSpace);
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    const Id& space = call.space;
    const int rank = L->spaceRank(space);
    hsize_t d[kMaxRank];
    if (rank < 0 || rank > kMaxRank || L->spaceDims(space, d, nullptr) != rank)
        return H5_BAD_SHAPE;
    dims.clear();
    for (int i = 0; i < rank; ++i) {
        if (d[i] > static_cast<hsize_t>(LLONG_MAX))
            return H5_BAD_SHAPE;
        dims.push_back(static_cast<long long>(d[i]));
    }
    return H5_OK;
}

Status externalLink(const File& file, const std::string& path, std::string& targetFile, std::string& targetObject)
{
    Call call;
    const Status reached = call.reach(file, path);
    if (reached != H5_OK)
        return reached;
    const Library* L = call.L;
    H5L_info_t info;
    if (L->linkInfo(file.handle(), path.c_str(), &info, H5P_DEFAULT) < 0 || info.type != H5L_TYPE_EXTERNAL)
        return H5_MISSING;
    if (info.u.val_size == 0 || info.u.val_size > kMaxTextBytes)
        return H5_BAD_SHAPE;
    std::vector<char> value(info.u.val_size + 1, '\0');
    if (L->linkValue(file.handle(), path.c_str(), value.data(), info.u.val_size, H5P_DEFAULT) < 0)
        return H5_READ_ERROR;
    unsigned flags = 0;
    const char* fileName = nullptr;
    const char* objectName = nullptr;
    if (L->unpackExternalLink(value.data(), info.u.val_size, &flags, &fileName, &objectName) < 0 || !fileName ||
        !objectName)
        return H5_READ_ERROR;
    targetFile = fileName;
    targetObject = objectName;
    return H5_OK;
}

Status virtualSources(const File& file, const std::string& path, long long frame, std::vector<VirtualSource>& sources)
{
    DatasetCall call(file, path, kCreationList);
    if (call.L)
        sources.clear();
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    const Id& dcpl = call.creationList;
    if (L->layout(dcpl) != H5D_VIRTUAL)
        return H5_OK;
    size_t mappings = 0;
    if (L->virtualCount(dcpl, &mappings) < 0)
        return H5_READ_ERROR;
    for (size_t i = 0; i < mappings; ++i) {
        Id space(L->virtualSpace(dcpl, i), L->spaceClose);
        if (!space.ok())
            return H5_READ_ERROR;
        hsize_t start[kMaxRank], end[kMaxRank];
        const int rank = L->spaceRank(space);
        // A mapping whose extent cannot be told is taken to cover the frame.
        if (rank > 0 && rank <= kMaxRank && L->selectionBounds(space, start, end) >= 0 &&
            (static_cast<hsize_t>(frame) < start[0] || static_cast<hsize_t>(frame) > end[0]))
            continue;
        VirtualSource source;
        if (!virtualName(L->virtualFilename, dcpl, i, source.file) ||
            !virtualName(L->virtualDatasetName, dcpl, i, source.dataset))
            return H5_READ_ERROR;
        sources.push_back(source);
    }
    return H5_OK;
}

namespace {

struct LinkWalk {
    size_t limit;
    size_t seen = 0;
    bool contained = true;
};

herr_t visitLink(hid_t, const char*, const H5L_info_t* info, void* data)
{
    LinkWalk& walk = *static_cast<LinkWalk*>(data);
    if (++walk.seen > walk.limit || (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT)) {
        walk.contained = false;
        return 1;  // stops the walk
    }
    return 0;
}

}  // namespace

Status selfContained(const File& file, size_t limit, bool& contained)
{
    Call call;
    const Library* L = call.L;
    if (!L)
        return H5_NO_LIBRARY;
    if (!file.isOpen())
        return H5_NOT_OPEN;
    // The walk visits each object once, however many hard links lead to it,
    // and does not follow soft links: a cycle ends it.
    LinkWalk walk{limit};
    if (L->linkVisit(file.handle(), H5_INDEX_NAME, H5_ITER_INC, visitLink, &walk) < 0)
        return H5_READ_ERROR;
    contained = walk.contained;
    return H5_OK;
}

Status storedInFile(const File& file, const std::string& path, bool& inFile)
{
    DatasetCall call(file, path, kCreationList);
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    const H5D_layout_t layout = L->layout(call.creationList);
    const int externals = L->externalCount(call.creationList);
    if (layout < 0 || externals < 0)
        return H5_READ_ERROR;
    inFile = layout != H5D_VIRTUAL && externals == 0;
    return H5_OK;
}

Status readFrame(const File& file, const std::string& path, long long frame, long long width, long long height,
                 uint32_t* cells, std::string* detail)
{
    DatasetCall call(file, path, kType | kSpace);
    if (call.status != H5_OK)
        return call.status;
    const Library* L = call.L;
    Id &dataset = call.dataset, &type = call.type, &space = call.space;
    const int rank = L->spaceRank(space);
    hsize_t dims[3];
    if (rank < 2 || rank > 3 || L->spaceDims(space, dims, nullptr) != rank)
        return H5_BAD_SHAPE;
    const hsize_t frames = rank == 3 ? dims[0] : 1;
    if (dims[rank - 2] != static_cast<hsize_t>(height) || dims[rank - 1] != static_cast<hsize_t>(width) ||
        width <= 0 || height <= 0)
        return H5_BAD_SHAPE;
    if (frame < 0 || static_cast<hsize_t>(frame) >= frames)
        return H5_OUT_OF_RANGE;
    if (L->typeClass(type) != H5T_INTEGER)
        return H5_BAD_TYPE;
    const size_t elementBytes = L->typeSize(type);
    if (elementBytes != 1 && elementBytes != 2 && elementBytes != 4 && elementBytes != 8)
        return H5_BAD_TYPE;
    const bool isSigned = L->typeSign(type) == H5T_SGN_2;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);

    std::vector<uint8_t> chunk;
    uint32_t filterMask = 0;
    Status status = H5_OK;
    const ChunkCodec codec = readWholeFrameChunk(*L, dataset, type, rank, dims, frame, chunk, filterMask, status);
    if (codec != ChunkCodec::None) {
        if (status != H5_OK)
            return status;
        // Decoding needs no library call: other threads may use it meanwhile.
        dataset.reset();
        space.reset();
        type.reset();
        call.hold.unlock();
        if (filterMask & 1u) {  // the filter was skipped for this chunk: stored as is
            if (chunk.size() != count * elementBytes)
                return H5_BAD_CHUNK;
            widenInPlace(chunk.data(), elementBytes, isSigned, cells, count);
            return H5_OK;
        }
        if (codec == ChunkCodec::Deflate) {
            // Inflated into the tail of the cells, then widened forwards in place.
            uint8_t* tail = reinterpret_cast<uint8_t*>(cells) + count * (4 - elementBytes);
            if (inflateChunk(chunk.data(), chunk.size(), tail, count * elementBytes) != DEFLATE_OK)
                return H5_BAD_CHUNK;
            widenInPlace(tail, elementBytes, isSigned, cells, count);
            return H5_OK;
        }
        adviseLargePages(cells, count * sizeof(uint32_t));
        const BitshuffleStatus decoded =
            decodeBitshuffleLz4(chunk.data(), chunk.size(), elementBytes, isSigned, cells, count, 2);
        if (decoded == BITSHUFFLE_NO_LZ4) {
            if (detail)
                *detail = filterDescription(kBitshuffleFilter);
            return H5_NO_FILTER;
        }
        return decoded == BITSHUFFLE_OK ? H5_OK : H5_BAD_CHUNK;
    }

    // Through the library's filter pipeline: every filter must be loadable.
    {
        Id dcpl(L->datasetCreationList(dataset), L->listClose);
        if (!dcpl.ok())
            return H5_READ_ERROR;
        const int filters = L->filterCount(dcpl);
        for (int i = 0; i < filters; ++i) {
            unsigned flags = 0, config = 0;
            size_t valueCount = 0;
            const H5Z_filter_t filter = L->filterInfo(dcpl, static_cast<unsigned>(i), &flags, &valueCount,
                                                      nullptr, 0, nullptr, &config);
            if (filter >= 0)
                registerKnownFilter(*L, filter);
            if (filter < 0 || L->filterAvailable(filter) <= 0) {
                if (detail)
                    *detail = filterDescription(filter);
                return H5_NO_FILTER;
            }
        }
    }
    const hid_t memType = nativeInteger(*L, elementBytes, isSigned);
    if (elementBytes <= 4) {
        uint8_t* tail = reinterpret_cast<uint8_t*>(cells) + count * (4 - elementBytes);
        if (!readRows(*L, dataset, space, rank, frame, 0, height, width, memType, tail))
            return H5_READ_ERROR;
        widenInPlace(tail, elementBytes, isSigned, cells, count);
        return H5_OK;
    }
    std::vector<int64_t> rows(static_cast<size_t>(std::min(height, kWideRowsPerRead) * width));
    for (long long row = 0; row < height; row += kWideRowsPerRead) {
        const long long n = std::min(kWideRowsPerRead, height - row);
        if (!readRows(*L, dataset, space, rank, frame, row, n, width, memType, rows.data()))
            return H5_READ_ERROR;
        uint32_t* out = cells + static_cast<size_t>(row) * static_cast<size_t>(width);
        for (size_t i = 0; i < static_cast<size_t>(n * width); ++i) {
            if (isSigned)
                out[i] = saturate(rows[i]);
            else
                out[i] = static_cast<uint64_t>(rows[i]) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rows[i]);
        }
    }
    return H5_OK;
}

}  // namespace QH5
