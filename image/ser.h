// TIA SER series of electron microscopes: one file of 2-D elements (the
// frames), with the microscope's values in an XML .emi file beside it.
#ifndef QUORBIN_SER_H
#define QUORBIN_SER_H

#include <string>

namespace QX {

class Tarvex;
struct Probe;

// Byte order 0x4949, series id 0x0197, version 0x0210 or 0x0220 and the
// series' own type words.
bool identifySer(const Probe& probe);
void readSerHeader(Tarvex& record);
void readSer(Tarvex& record);

// Values of an .emi file that the record takes; zero or empty when absent.
struct EmiValues {
    double acceleratingVolts = 0;
    double cameraLengthMetres = 0;
    int binning = 0;
    std::string acquireDate;
};

// The .emi beside a series: "x_1.ser" (the first series of an acquisition)
// is described by "x.emi"; a name without the suffix by its own stem.
std::string emiPathFor(const std::string& serPath);
// Reads the values from the text of an .emi file; fields not found stay as
// they were.
void parseEmi(const std::string& text, EmiValues& values);
// Reads the file (quietly: false when it is missing or unreadable).
bool readEmi(const std::string& path, EmiValues& values);

}  // namespace QX

#endif
