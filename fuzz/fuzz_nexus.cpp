// libFuzzer entry: HDF5 / NeXus master and data files. Each input is written
// twice, as a master and as the data file its links and virtual mappings name
// (fz_data_000001.h5 beside it), so one input drives both the metadata reader
// and the frame reader; the input also goes to the bitshuffle/LZ4 decoder
// and to the deflate decoder as one chunk.
#include "fuzz_common.h"
#include "fuzz_entry.h"

#include <sys/stat.h>

#include <cstdlib>

#include "bitshuffle_lz4.h"
#include "deflate_chunk.h"

namespace {

std::string& scratch()
{
    static std::string dir;
    return dir;
}

void writeAs(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

void decodeAsChunk(const uint8_t* data, size_t size)
{
    if (size < 12)
        return;
    // The cell count the chunk header claims, bounded to keep runs short.
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i)
        total = total << 8 | data[i];
    const size_t elementBytes = size_t(1) << (data[size - 1] % 3);
    const size_t cells = static_cast<size_t>(std::min<uint64_t>(total / elementBytes, 1 << 20));
    std::vector<uint32_t> out(cells);
    QH5::decodeBitshuffleLz4(data, size, elementBytes, data[size - 1] & 8, out.data(), cells, 2);
}

// A frame of as many bytes as the last two input bytes say, so that both a
// stream too short and one too long for its frame occur.
void inflateAsChunk(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    std::vector<uint8_t> frame(size_t(data[size - 2]) << 8 | data[size - 1]);
    QH5::inflateChunk(data, size - 2, frame.data(), frame.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    const char* tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(tmp) + "/quorbin-fuzz-nexus-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        perror("mkdtemp");
        abort();
    }
    scratch() = pattern;
    atexit([] {
        unlink((scratch() + "/fz_master.h5").c_str());
        unlink((scratch() + "/fz_data_000001.h5").c_str());
        rmdir(scratch().c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qfuzz::limitAllocations(size);
    const std::string master = scratch() + "/fz_master.h5";
    writeAs(master, data, size);
    writeAs(scratch() + "/fz_data_000001.h5", data, size);
    for (int frame : {0, 1}) {
        try {
            QX::Tarvex header;
            header.setFrameIndex(frame);
            header.loadHeader(master.c_str());
        } catch (QX::TarvexException&) {
        }
        try {
            QX::Tarvex full;
            full.setFrameIndex(frame);
            full.load(master.c_str());
        } catch (QX::TarvexException&) {
        }
    }
    decodeAsChunk(data, size);
    inflateAsChunk(data, size);
    return 0;
}
