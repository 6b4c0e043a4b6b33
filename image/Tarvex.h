// Image record of the quorbin library: one detector image, its header values in
// common units (mm, Angstrom, degrees, seconds) and its pixels as unsigned
// 32-bit cells, row by row.
#ifndef QUORBIN_TARVEX_H
#define QUORBIN_TARVEX_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ByteOrder.h"

namespace QX {

// The library's only error type. Constructing it with a message announces the
// message on standard output at once (in the command's console mode, see
// Console.h); copies stay silent so a rethrown copy is printed only once.
class TarvexException {
public:
    TarvexException();
    explicit TarvexException(std::string message);
    TarvexException(const TarvexException& other);
    ~TarvexException();
    std::string getMessage() const;

private:
    std::string message;
};

// A file of a family the library reads that holds something other than a
// detector's counts: a colour picture, a map of fractional values. Raised by
// the readers in place of TarvexException (its message is announced the same
// way); a walk over a dataset counts such a file as skipped, not failed.
class TarvexRefusal : public TarvexException {
public:
    explicit TarvexRefusal(std::string message) : TarvexException(std::move(message)) {}
};

// Format keyword from the signature at the start of the file.
std::string guessFormat(std::string filename);
struct Probe;
// Reads the first bytes of a file for detection; throws guessFormat's
// messages when the file cannot be opened or is too short for a signature.
void probeFile(const std::string& filename, Probe& probe);

// Keyword-header tokeniser shared by the brace-delimited formats.
std::string tidyKey(std::string raw);
std::string tidyValue(std::string raw);

// Geometry primitives.
int fitCircle(float x1, float y1, float x2, float y2, float x3, float y3,
              float& cx, float& cy, float& r);
bool isInsideTriangle(int* triangle, int x, int y);
bool isInsideQuad(int* quad, int x, int y);

// Lets the tests set up a record without a file; defined by the test suite only.
struct TarvexTestAccess;

class Tarvex {
public:
    Tarvex();
    explicit Tarvex(const char* filename);
    ~Tarvex();
    // Copying the pixel pointer would free it twice; use operator= instead.
    Tarvex(const Tarvex&) = delete;
    Tarvex& operator=(Tarvex& other);

    // Accessors.
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    float getBeamX() const { return beamX; }
    float getBeamY() const { return beamY; }
    float getWavelength() const { return wavelength; }
    float getDistance() const { return distance; }
    float getTwoTheta() const { return twoTheta; }
    float getOscStart() const { return oscStart; }
    float getOscEnd() const { return oscEnd; }
    float getPixelX() const { return pixelX; }
    float getPixelY() const { return pixelY; }
    float getExposureTime() const { return exposureTime; }
    int getWarning() const { return warning; }
    const char* getMessage() const { return message.c_str(); }
    const char* getOscAxis() const { return oscAxis.c_str(); }
    const char* getFormat() const { return format.c_str(); }
    const char* getFilename() const { return filename.c_str(); }
    const char* getSerialNo() const { return serialNo.c_str(); }
    const char* getDate() const { return date.c_str(); }
    int gainX() const { return gainXPos; }
    int gainY() const { return gainYPos; }

    void setBeamX(float v) { beamX = v; }
    void setBeamY(float v) { beamY = v; }
    void setWavelength(float v) { wavelength = v; }
    void setDistance(float v) { distance = v; }
    void setTwoTheta(float v) { twoTheta = v; }
    void setOscStart(float v) { oscStart = v; }
    void setOscEnd(float v) { oscEnd = v; }
    void setPixelX(float v) { pixelX = v; }
    void setPixelY(float v) { pixelY = v; }
    void setExposureTime(float v) { exposureTime = v; }
    void setOscAxis(const char* axis) { oscAxis = axis ? axis : ""; }
    void setFormat(std::string f) { format = f; }
    void setFilename(std::string f) { filename = f; }

    // Pixel access. A later load of a frame with as many pixels reuses the
    // buffer (the pointer stays the same); one of another size replaces it.
    uint32_t* getImage();
    int isOriginalImg();
    // Replaces the pixels by a copy of width x height cells.
    void setImage(const uint32_t* pixels);
    int getPixelAt(int x, int y);
    uint32_t& operator[](int i);
    void regenerateHeader() {}

    // Load driver.
    void load(const char* filename);
    void loadHeader(const char* filename);
    // One frame of a series (from 0); a frame past the series raises
    // "frame N out of range (M frames): <file>", header-only or not.
    void load(const char* filename, int frame);
    void loadHeader(const char* filename, int frame);
    void load();
    void loadHeader();
    void allocateImage();
    void loadRawImage(std::string filename, int headerSize);
    // Checks the size fields and that the file holds headerSize bytes and
    // width x height 16-bit pixels, before any buffer is allocated.
    void checkRawImageFile(const std::string& filename, int headerSize);
    // The size checks of allocateImage, without allocating: "bad size" and
    // "error allocating image" for a frame beyond any detector.
    void checkFrameSize();
    void loadCompressed(std::string base);
    void loadCompressed(std::string headerFile, std::string imageFile);
    void loadCompressedImage(std::string imageFile);

    // Format readers.
    void loadADSCHeader();
    void loadADSC();
    int newHeaderSize();

    // CBF and mini-CBF.
    void loadCBFHeader();
    void loadCBF();

    // MAR CCD, mar345, mar300.
    void loadMARHeader();
    void loadMAR();

    // R-AXIS native header.
    void loadRaxisHeader();
    void loadRaxis();

    // d*TREK-style R-AXIS and Saturn.
    void loadRAXISDtrekHeader();
    void loadRAXISDtrek();
    void loadSaturnHeader();
    void loadSaturn();

    // Bruker frames.
    void loadBrukerHeader();
    void loadBruker();

    // Oxford Diffraction.
    void loadOxfordHeader();
    void loadOxford();

    // HDF5 / NeXus (NXmx) series. The frame index (0 by default) chooses the
    // frame a load reads and whose oscillation range the header gives;
    // frameCount() is the number of frames of the series last read (1 for the
    // single-image formats).
    void loadNexusHeader();
    void loadNexus();
    void setFrameIndex(int index) { frameIdx = index; }
    int frameIndex() const { return frameIdx; }
    int frameCount() const { return frames; }

    // Gain estimate.
    double gain();

    // Image statistics.
    int* histogram();
    int corner();
    float* radial(int n);
    float* radial();
    float* asymmetry();
    float resolRingRadius(float d);
    float resolOnRadius(float r);

    // Sampling primitives.
    float averageDisc(float cx, float cy, float radius);
    float varianceDisc(float cx, float cy, float radius);
    float arcAverage(float radius, float angle1, float angle2);
    float arcVariance(float radius, float angle1, float angle2);
    float rayAverage(int x, int y, double dx, double dy, int steps);
    float rayVariance(int x, int y, double dx, double dy, int steps);
    int ray(int x, int y, double dx, double dy, double factor);
    float averageQuad(int* quad);
    float varianceQuad(int* quad);
    int* lowestPixelAround(int x, int y, int dx, int dy);
    bool lineIsBlank(int index, bool row);
    bool circleIsBlank(int x, int y, float radius);
    bool rayOnTileJoint(int x, int y, double dx, double dy);

    // Beam-stop masking.
    char* autoMask(int bx, int by);
    float* backstopDiscFit(int bx, int by);
    int* simpleArmFit(int* A, int* B, float angle, float radius);
    int* complexArmFit(int* A, int* B, float angle, float radius);
    int* cleanEdgeVector(int x, int y);
    float arcRay(float angle, float radius, bool forward, double factor);

private:
    friend struct TarvexTestAccess;
    friend class RecordWriter;

    void constructor();
    void constructor(const char* filename);
    void destructor();
    // Dispatch on the format keyword to the matching reader, failing when
    // the file changed during the read.
    void readAs(bool withPixels);
    void dispatch(bool withPixels);
    void readFile(const char* filename, bool withPixels, int frame, bool frameGiven);
    // The one range check of the frame index against the frame count.
    void requireFrameInRange();
    // Gives image room for cells pixels, keeping the buffer it has when that
    // holds exactly as many; the only place that allocates image. False
    // (and no pixels) when there is not enough memory.
    bool reserveImage(size_t cells);
    // The only place that frees image.
    void releaseImage();

    unsigned char rawHeader[4096];
    int headerSize;
    int bigEndian;
    int width;
    int height;
    int gainXPos = 0;
    int gainYPos = 0;
    float beamX;
    float beamY;
    float distance;
    float wavelength;
    float twoTheta;
    float oscStart;
    float oscEnd;
    float pixelX;
    float pixelY;
    std::map<std::string, std::string> header;
    std::vector<std::string> headerKeys;
    std::string date;
    std::string oscAxis;
    std::string serialNo;
    float exposureTime;
    uint32_t* image = nullptr;
    size_t imageCells = 0;  // cells allocated for image
    int imageFromFile;
    int warning;
    std::string message;
    std::string format;
    std::string filename;
    int frameIdx = 0;
    int frames = 1;
};

}  // namespace QX

#endif
