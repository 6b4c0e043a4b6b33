// ADSC reader and the keyword-header tokeniser shared with the d*TREK-style formats.
#include "Tarvex.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace QX {

// Drops every byte at or below 32 when read as signed (spaces, controls and all bytes of 128 and
// up) and every '=', lowercasing the rest, so " Size1 =" becomes "size1".
std::string tidyKey(std::string raw)
{
    std::string key;
    key.reserve(raw.size());
    for (char c : raw) {
        if (static_cast<signed char>(c) <= 32 || c == '=')
            continue;
        key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

// Strips leading spaces, controls and high bytes but keeps trailing ones, and removes each ';'
// anywhere in the value.
std::string tidyValue(std::string raw)
{
    size_t start = 0;
    while (start < raw.size() && static_cast<signed char>(raw[start]) <= 32)
        ++start;
    std::string value;
    value.reserve(raw.size() - start);
    for (size_t i = start; i < raw.size(); ++i)
        if (raw[i] != ';')
            value += raw[i];
    return value;
}

namespace {

// sscanf leaves the field as it was when the text starts with no number.
void scanInt(const std::string& text, int& field) { sscanf(text.c_str(), "%d", &field); }
void scanFloat(const std::string& text, float& field) { sscanf(text.c_str(), "%f", &field); }

}  // namespace

// Needs "{" alone on the first line, then "key=value;" lines up to one starting with '}'; a line
// lacking '=' or ';', or reaching the end first, throws.
void Tarvex::loadADSCHeader()
{
    std::ifstream in(filename, std::ios::in | std::ios::binary);
    if (!in.good())
        throw TarvexException("error opening ADSC file: " + filename);

    std::string line;
    if (!std::getline(in, line) || line != "{")
        throw TarvexException("not an ADSC header");

    for (;;) {
        if (in.eof() || !std::getline(in, line))
            throw TarvexException("EOF before ADSC header end");
        if (!line.empty() && line[0] == '}')
            break;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw TarvexException("'=' not found in ADSC header");
        size_t semi = line.find(';');
        if (semi == std::string::npos)
            throw TarvexException("';' not found in ADSC header");
        std::string rawKey = line.substr(0, eq);
        // When ';' comes before '=', the value is everything after '='.
        std::string rawValue = semi > eq ? line.substr(eq + 1, semi - eq - 1) : line.substr(eq + 1);
        // The raw key is kept in file order for newHeaderSize; a repeated key is listed twice,
        // while header keeps the last value.
        headerKeys.push_back(rawKey);
        std::string key = tidyKey(rawKey);
        std::string value = tidyValue(rawValue);
        if (key.find("ccd_detector_description") != std::string::npos &&
            value.find("Saturn") != std::string::npos)
            format = "saturn";
        if (key.find("rx_detector_description") != std::string::npos &&
            value.find("RAXIS") != std::string::npos)
            format = "raxisd";
        header[key] = value;
    }

    // Saturn and d*TREK R-AXIS headers return before the required-key checks, with no geometry
    // fields set here.
    if (format == "saturn" || format == "raxisd")
        return;
    format = "ADSC";

    static const struct { const char* key; const char* missing; } required[] = {
        {"header_bytes", "header_bytes not found in ADSC header"},
        {"size1", "size1 not found in header"},
        {"size2", "size2 not found in header"},
        {"byte_order", "byte_order not found in header"},
        {"distance", "distance not found in header"},
        {"wavelength", "wavelength not found in header"},
        {"beam_center_x", "beam_center_x not found in header"},
        {"beam_center_y", "beam_center_y not found in header"},
        {"pixel_size", "pixel_size not found in header"},
        {"time", "time not found in header"},
        {"osc_start", "osc_start not found in header"},
        {"detector_sn", "detector_sn not found in header"},
    };
    for (const auto& r : required)
        if (!header.count(r.key))
            throw TarvexException(r.missing);
    if (!header.count("osc_end") && !header.count("osc_range"))
        throw TarvexException("oscillation information not ADSC inheader");

    scanInt(header["header_bytes"], headerSize);
    scanInt(header["size1"], width);
    scanInt(header["size2"], height);
    scanFloat(header["beam_center_x"], beamX);
    scanFloat(header["beam_center_y"], beamY);
    scanFloat(header["wavelength"], wavelength);
    scanFloat(header["distance"], distance);
    scanFloat(header["pixel_size"], pixelX);
    scanFloat(header["pixel_size"], pixelY);
    scanFloat(header["time"], exposureTime);
    scanFloat(header["osc_start"], oscStart);

    oscAxis = header.count("axis") ? header["axis"] : "";
    // phi overrides osc_start; values differing by more than 0.01 are flagged in warning and
    // message.
    if (header.count("phi")) {
        float before = oscStart;
        scanFloat(header["phi"], oscStart);
        if (oscAxis.empty())
            oscAxis = "phi";
        if (std::fabs(static_cast<double>(before) - static_cast<double>(oscStart)) > 0.01) {
            warning = 1;
            message = "ambiguous phi values;";
        }
    }
    // osc_end wins over osc_range; otherwise osc_start 10 with osc_range 0.5 gives 10.5.
    if (header.count("osc_end")) {
        scanFloat(header["osc_end"], oscEnd);
    } else {
        float range = 0;
        scanFloat(header["osc_range"], range);
        oscEnd = oscStart + range;
    }
    if (header.count("twotheta"))
        scanFloat(header["twotheta"], twoTheta);
    else
        twoTheta = 0;
    serialNo = header["detector_sn"];
    if (header.count("date"))
        date = header["date"];
    // Any byte_order text other than exactly "big_endian" means little-endian.
    bigEndian = header["byte_order"] == "big_endian" ? 1 : 0;
    if (oscAxis.empty())
        oscAxis = "unknown";
}

void Tarvex::loadADSC()
{
    loadADSCHeader();
    if (format == "saturn" || format == "raxisd")
        return;
    // The file's size is checked before any buffer is allocated.
    checkRawImageFile(filename, headerSize);
    allocateImage();
    loadRawImage(filename, headerSize);
}

// Writes back, as "%f" text, any beam centre, wavelength or distance that differs from its header
// value by more than 0.0001, and returns the byte length of the header rebuilt as "key=value;\n"
// lines between "{\n" and "}\n".
int Tarvex::newHeaderSize()
{
    static const struct { const char* key; float Tarvex::*field; } tracked[] = {
        {"beam_center_x", &Tarvex::beamX},
        {"beam_center_y", &Tarvex::beamY},
        {"wavelength", &Tarvex::wavelength},
        {"distance", &Tarvex::distance},
    };
    int total = 2;  // "{\n"
    for (const std::string& k : headerKeys) {
        for (const auto& t : tracked) {
            if (k != t.key)
                continue;
            float value = this->*(t.field);
            if (std::fabs(atof(header[k].c_str()) - value) > 0.0001) {
                char text[64];
                snprintf(text, sizeof(text), "%f", value);
                header[k] = text;
            }
        }
        // Each line adds key, '=', value, ';' and newline: "size1" with "1024" gives 5 + 1 + 4 + 2
        // = 12.
        total += static_cast<int>(k.size() + 1 + header[tidyKey(k)].size() + 2);
    }
    return total + 2;  // "}\n"
}

}  // namespace QX
