// d*TREK-style R-AXIS and Saturn readers: the keyword header already parsed by
// the ADSC tokeniser is mapped onto the record; pixels are raw 16-bit words.
#include "RecordWriter.h"
#include "Tarvex.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace QX {

namespace {

// The keys that differ between the two detector families.
struct DtrekKeys {
    const char* beamPosition;
    const char* detectorSize;
    const char* gonioValues;
    const char* gonioNames;
    const char* serialNumber;
    const char* date;
    const char* displayName;
};

const DtrekKeys kRaxisKeys = {
    "rx_spatial_beam_position", "rx_detector_size", "rx_gonio_values", "rx_gonio_names",
    "rx_serial_number",         "rx_create_date",   "RIGAKU RAXIS",
};

const DtrekKeys kSaturnKeys = {
    "ccd_spatial_beam_position", "ccd_detector_size", "ccd_gonio_values", "ccd_gonio_names",
    "ccd_serial_number",         "dtrek_date_time",   "RIGAKU SATURN",
};

std::vector<std::string> blankSeparatedWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t pos = text.find_first_not_of(' ');
    while (pos != std::string::npos) {
        size_t end = text.find(' ', pos);
        words.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
        pos = text.find_first_not_of(' ', end);
    }
    return words;
}

// Position of the last name equal to one of the two spellings, or -1.
int lastIndexOf(const std::vector<std::string>& names, const char* a, const char* b)
{
    int found = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == a || names[i] == b)
            found = static_cast<int>(i);
    return found;
}

// Scans the goniometer value at position index; a missing name or value
// leaves the field as it was.
void scanGonioValue(const std::vector<std::string>& values, int index, float& field)
{
    if (index >= 0 && static_cast<size_t>(index) < values.size())
        sscanf(values[static_cast<size_t>(index)].c_str(), "%f", &field);
}

// Value text of a key known to be present.
const std::string& valueOf(const std::map<std::string, std::string>& header, const std::string& key)
{
    return header.find(key)->second;
}

// Maps the header onto the record; returns the header's byte count (the
// pixels' offset), headerBytes when the value cannot be read. A value that
// cannot be read leaves the record's field as it was.
int readDtrekHeader(const std::map<std::string, std::string>& header, const DtrekKeys& keys,
                    const Tarvex& current, int headerBytes, RecordWriter out)
{
    const std::string required[] = {
        "header_bytes",    "size1",          "size2",           "byte_order",
        "scan_wavelength", keys.beamPosition, keys.detectorSize, keys.gonioValues,
        keys.gonioNames,   "rotation",
    };
    for (const std::string& key : required)
        if (!header.count(key))
            throw TarvexException(key + " not found in header");

    out.setBigEndian(valueOf(header, "byte_order") == "big_endian");
    int width = current.getWidth();
    int height = current.getHeight();
    sscanf(valueOf(header, "size1").c_str(), "%d", &width);
    sscanf(valueOf(header, "size2").c_str(), "%d", &height);
    out.setSize(width, height);
    float wavelength = current.getWavelength();
    sscanf(valueOf(header, "scan_wavelength").c_str(), "%f", &wavelength);
    out.setWavelength(wavelength);
    sscanf(valueOf(header, "header_bytes").c_str(), "%d", &headerBytes);

    float sizeX = 0, sizeY = 0;  // detector extent, mm
    sscanf(valueOf(header, keys.detectorSize).c_str(), "%f %f", &sizeX, &sizeY);
    float beamX = current.getBeamX();
    float beamY = current.getBeamY();
    sscanf(valueOf(header, keys.beamPosition).c_str(), "%f %f", &beamX, &beamY);
    // Without a pixel count there is no pixel size; the full load then fails
    // on the image size.
    const float pixelX = width > 0 ? static_cast<float>(static_cast<double>(sizeX) / width) : 0.0f;
    const float pixelY = height > 0 ? static_cast<float>(static_cast<double>(sizeY) / height) : 0.0f;
    out.setPixelSize(pixelX, pixelY);
    // Beam position in pixels to mm.
    out.setBeamCentre(beamX * pixelX, beamY * pixelY);
    out.setExposureTime(0);  // the header's exposure is not read

    float oscStart = current.getOscStart();
    float oscEnd = current.getOscEnd();
    sscanf(valueOf(header, "rotation").c_str(), "%f %f", &oscStart, &oscEnd);
    auto axisName = header.find("rotation_axis_name");
    out.setOscillation(oscStart, oscEnd, axisName != header.end() ? axisName->second : "");

    // Goniometer names and values correspond by position.
    std::string names = valueOf(header, keys.gonioNames);
    for (char& c : names)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> nameWords = blankSeparatedWords(names);
    const std::vector<std::string> valueWords = blankSeparatedWords(valueOf(header, keys.gonioValues));
    float distance = current.getDistance();
    float twoTheta = current.getTwoTheta();
    scanGonioValue(valueWords, lastIndexOf(nameWords, "distance", "dist"), distance);
    scanGonioValue(valueWords, lastIndexOf(nameWords, "2theta", "twotheta"), twoTheta);
    out.setDistance(distance);
    out.setTwoTheta(twoTheta);

    auto serial = header.find(keys.serialNumber);
    out.setSerialNo(serial != header.end() ? serial->second : "N/A");
    auto date = header.find(keys.date);
    out.setDate(date != header.end() ? date->second : "N/A");
    out.setFormat(keys.displayName);
    return headerBytes;
}

}  // namespace

void Tarvex::loadRAXISDtrekHeader()
{
    headerSize = readDtrekHeader(header, kRaxisKeys, *this, headerSize, RecordWriter(*this));
}

void Tarvex::loadSaturnHeader()
{
    headerSize = readDtrekHeader(header, kSaturnKeys, *this, headerSize, RecordWriter(*this));
}

void Tarvex::loadRAXISDtrek()
{
    loadRAXISDtrekHeader();
    checkRawImageFile(filename, headerSize);
    allocateImage();
    loadRawImage(filename, headerSize);
}

void Tarvex::loadSaturn()
{
    loadSaturnHeader();
    checkRawImageFile(filename, headerSize);
    allocateImage();
    loadRawImage(filename, headerSize);
}

}  // namespace QX
