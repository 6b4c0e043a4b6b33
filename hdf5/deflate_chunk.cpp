#include "deflate_chunk.h"

#include "SharedLibrary.h"

#include <libdeflate.h>

#include <memory>

namespace QH5 {

namespace {

struct Deflate {
    libdeflate_decompressor* (*allocate)() = nullptr;
    void (*release)(libdeflate_decompressor*) = nullptr;
    libdeflate_result (*zlibDecompress)(libdeflate_decompressor*, const void*, size_t, void*, size_t,
                                        size_t*) = nullptr;
};

// libdeflate is opened on first use, like the HDF5 library itself; null when
// it cannot be.
const Deflate* library()
{
    static const Deflate* bound = [] () -> const Deflate* {
        static QX::SharedLibrary so({"libdeflate.so.0", "libdeflate.so"});
        static Deflate d;
        if (!so.isOpen() || !so.bind(d.allocate, "libdeflate_alloc_decompressor") ||
            !so.bind(d.release, "libdeflate_free_decompressor") ||
            !so.bind(d.zlibDecompress, "libdeflate_zlib_decompress"))
            return nullptr;
        return &d;
    }();
    return bound;
}

}  // namespace

bool deflateAvailable() { return library() != nullptr; }

DeflateStatus inflateChunk(const uint8_t* chunk, size_t chunkBytes, uint8_t* out, size_t bytes)
{
    const Deflate* d = library();
    if (!d)
        return DEFLATE_NO_LIBRARY;
    // A decompressor is a few kilobytes of tables: one per call keeps calls
    // from several threads apart.
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> state(d->allocate(), d->release);
    if (!state)
        return DEFLATE_NO_LIBRARY;
    size_t written = 0;
    const libdeflate_result r = d->zlibDecompress(state.get(), chunk, chunkBytes, out, bytes, &written);
    return r == LIBDEFLATE_SUCCESS && written == bytes ? DEFLATE_OK : DEFLATE_BAD_STREAM;
}

}  // namespace QH5
