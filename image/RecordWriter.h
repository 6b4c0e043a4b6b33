// How a reader outside the record's own members fills a record: the header
// values in the record's units (mm, Angstrom, degrees, seconds), the frame
// count of a series and the pixel buffer. The readers of the families added
// through the table of formats write through this, never through the
// record's fields.
#ifndef QUORBIN_RECORD_WRITER_H
#define QUORBIN_RECORD_WRITER_H

#include <cstdint>
#include <string>

#include "Tarvex.h"

namespace QX {

class RecordWriter {
public:
    explicit RecordWriter(Tarvex& record) : r(record) {}

    const std::string& filename() const { return r.filename; }
    // The frame a load asked for (0 for the first).
    int frameIndex() const { return r.frameIdx; }

    // The display name left in getFormat(); one of the row's displayNames.
    void setFormat(const std::string& displayName) { r.format = displayName; }
    void setSize(int width, int height)
    {
        r.width = width;
        r.height = height;
    }
    void setBeamCentre(float xMm, float yMm)
    {
        r.beamX = xMm;
        r.beamY = yMm;
    }
    void setWavelength(float angstrom) { r.wavelength = angstrom; }
    void setDistance(float mm) { r.distance = mm; }
    void setTwoTheta(float degrees) { r.twoTheta = degrees; }
    void setOscillation(float startDeg, float endDeg, const std::string& axis)
    {
        r.oscStart = startDeg;
        r.oscEnd = endDeg;
        r.oscAxis = axis;
    }
    void setPixelSize(float xMm, float yMm)
    {
        r.pixelX = xMm;
        r.pixelY = yMm;
    }
    void setExposureTime(float seconds) { r.exposureTime = seconds; }
    // For a record loaded again: nothing of the file or frame before stays
    // where the new file states no value.
    void clearExperiment()
    {
        setWavelength(0);
        setDistance(0);
        setPixelSize(0, 0);
        setBeamCentre(0, 0);
        setExposureTime(0);
    }
    void setSerialNo(const std::string& serial) { r.serialNo = serial; }
    void setDate(const std::string& date) { r.date = date; }
    void setBigEndian(bool big) { r.bigEndian = big ? 1 : 0; }
    // Sets the record's warning and adds a sentence to its message.
    void addWarning(const std::string& text)
    {
        r.warning = 1;
        r.message += text;
    }
    // Frames in the file; a load of a frame past them fails in one place.
    void setFrameCount(int frames) { r.frames = frames; }
    void requireFrameInRange() { r.requireFrameInRange(); }
    // Refuses absurd sizes ("bad size", "error allocating image") without
    // allocating.
    void checkFrameSize() { r.checkFrameSize(); }
    // The record's buffer for width x height cells, allocated once per size.
    uint32_t* allocatePixels()
    {
        r.allocateImage();
        r.imageFromFile = 1;
        return r.image;
    }

private:
    Tarvex& r;
};

}  // namespace QX

#endif
