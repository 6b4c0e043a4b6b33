// Pieces of the CBF reader shared by its two sources: cbf.cpp reads mini-CBF
// files itself, cbf_library.cpp hands every other CBF file to the CIF/CBF
// library, which is opened only when such a file is read.
#ifndef QUORBIN_CBF_PARTS_H
#define QUORBIN_CBF_PARTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "RecordWriter.h"
#include "Tarvex.h"

namespace QX {
namespace cbfparts {

// The header values a CBF reader fills. They start as the record's own, so
// that an item the file lacks leaves its field as it was, and go back to the
// record through its writer.
struct Fields {
    int width;
    int height;
    float beamX;
    float beamY;
    float distance;
    float wavelength;
    float twoTheta;
    float oscStart;
    float oscEnd;
    float pixelX;
    float pixelY;
    float exposureTime;
    std::string date;
    std::string oscAxis;
    std::string format;
};

inline Fields fieldsOf(const Tarvex& t)
{
    return {t.getWidth(),     t.getHeight(), t.getBeamX(),  t.getBeamY(),  t.getDistance(),
            t.getWavelength(), t.getTwoTheta(), t.getOscStart(), t.getOscEnd(), t.getPixelX(),
            t.getPixelY(),    t.getExposureTime(), t.getDate(), t.getOscAxis(), t.getFormat()};
}

inline void store(const Fields& f, RecordWriter out)
{
    out.setSize(f.width, f.height);
    out.setBeamCentre(f.beamX, f.beamY);
    out.setDistance(f.distance);
    out.setWavelength(f.wavelength);
    out.setTwoTheta(f.twoTheta);
    out.setOscillation(f.oscStart, f.oscEnd, f.oscAxis);
    out.setPixelSize(f.pixelX, f.pixelY);
    out.setExposureTime(f.exposureTime);
    out.setDate(f.date);
    out.setFormat(f.format);
}

// A whole file in memory; "error opening CBF file" when it cannot be read.
struct FileBytes {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
};
FileBytes readFileBytes(const std::string& name);

// A file parsed by the CIF/CBF library. read() first checks the file's text
// fields and binary sections itself ("error reading CBF file" when they are
// malformed), since the library trusts them.
class LibraryFile {
public:
    LibraryFile() = default;
    LibraryFile(const LibraryFile&) = delete;
    LibraryFile& operator=(const LibraryFile&) = delete;
    ~LibraryFile();

    void read(const std::string& name);
    bool isRead() const { return handle != nullptr; }

    // Header values from the geometry calls; a call that fails leaves its field.
    void readHeader(Fields& f);
    // The frame of width x height cells into the buffer frameOf(cells) gives
    // (null: no memory for it); the record's size must already be set.
    void readPixels(const std::string& name, int width, int height,
                    const std::function<uint32_t*(size_t)>& frameOf);

private:
    void* handle = nullptr;
};

}  // namespace cbfparts
}  // namespace QX

#endif
