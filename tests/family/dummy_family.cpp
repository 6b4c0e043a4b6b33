// A family that exists only in the tests: its row and its reader, in one file
// the library does not know about, registered when the program starts. The
// programs built with this file read its images through every door.
//
// The file: a 64-byte text header, "QXDUMMY 1" on the first line and on the
// second the width, height, frame count, wavelength (A), distance (mm),
// oscillation start and width per frame (deg); then every frame's 16-bit
// little-endian cells.
#include "dummy_family.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "FileIO.h"
#include "RecordWriter.h"
#include "Tarvex.h"
#include "formats.h"

namespace {

struct DummyHeader {
    int width = 0, height = 0, frames = 0;
    float wavelength = 0, distance = 0, oscStart = 0, oscWidth = 0;
};

bool identifyDummy(const QX::Probe& probe) { return probe.startsWith(qxdummy::kMagic); }

DummyHeader readDummyHeader(QX::RecordWriter out)
{
    QX::UniqueFd fd(open(out.filename().c_str(), O_RDONLY | O_CLOEXEC));
    char text[qxdummy::kHeaderBytes + 1] = {};
    if (!fd.valid() || QX::preadFully(fd.get(), text, qxdummy::kHeaderBytes, 0) < qxdummy::kHeaderBytes)
        throw QX::TarvexException("error reading DUMMY header");
    DummyHeader h;
    if (sscanf(text + strlen(qxdummy::kMagic), "%d %d %d %f %f %f %f", &h.width, &h.height, &h.frames,
               &h.wavelength, &h.distance, &h.oscStart, &h.oscWidth) != 7 ||
        h.frames < 1)
        throw QX::TarvexException("error reading DUMMY header");
    out.setFormat("DUMMY");
    out.setSize(h.width, h.height);
    out.setWavelength(h.wavelength);
    out.setDistance(h.distance);
    out.setPixelSize(0.125f, 0.125f);
    out.setBeamCentre(0.125f * h.width / 2, 0.125f * h.height / 2);
    const float start = h.oscStart + h.oscWidth * static_cast<float>(out.frameIndex());
    out.setOscillation(start, start + h.oscWidth, "phi");
    out.setSerialNo("DUMMY-1");
    out.setDate("N/A");
    out.setFrameCount(h.frames);
    return h;
}

void readHeaderOnly(QX::Tarvex& record) { readDummyHeader(QX::RecordWriter(record)); }

void readFull(QX::Tarvex& record)
{
    QX::RecordWriter out(record);
    const DummyHeader h = readDummyHeader(out);
    out.requireFrameInRange();
    out.checkFrameSize();
    const size_t cells = static_cast<size_t>(h.width) * static_cast<size_t>(h.height);
    QX::UniqueFd fd(open(out.filename().c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> words(2 * cells);
    const long long offset = qxdummy::kHeaderBytes + static_cast<long long>(out.frameIndex()) * 2 * cells;
    if (!fd.valid() || QX::preadFully(fd.get(), words.data(), words.size(), offset) < words.size())
        throw QX::TarvexException("error reading DUMMY image");
    uint32_t* pixels = out.allocatePixels();
    for (size_t i = 0; i < cells; ++i)
        pixels[i] = static_cast<uint32_t>(words[2 * i] | words[2 * i + 1] << 8);
}

QX::Format dummyRow()
{
    QX::Format f;
    f.keyword = qxdummy::kKeyword;
    f.displayNames = {"DUMMY"};
    f.extensions = {".dummy"};
    f.description = "A family of the tests: text header, 16-bit frames";
    f.identify = identifyDummy;
    f.readHeader = readHeaderOnly;
    f.readFull = readFull;
    f.series = true;
    f.negativeCells = QX::NegativeCells::Counts;
    return f;
}

[[maybe_unused]] const bool kRegistered = QX::registerFormat(dummyRow());

}  // namespace
