// Resolution on the detector: the Bragg spacing d (Å) seen at a pixel, from
// the wavelength, the crystal-to-detector distance, the beam centre and the
// pixel size. A detector swung out by a two-theta angle is not modelled: its
// frames get no geometry rather than a wrong one.
#ifndef QUORBIN_VIEW_GEOMETRY_H
#define QUORBIN_VIEW_GEOMETRY_H

#include <string>

namespace QX {
class Tarvex;
}

namespace view {

struct Geometry {
    bool valid = false;
    std::string why;          // when not valid: what is missing
    double beamX = 0;         // beam centre in pixel units from the image's left edge
    double beamY = 0;         // ... and from its top row (the first row stored)
    double distanceMm = 0;
    double wavelengthA = 0;
    double pixelXMm = 0;
    double pixelYMm = 0;
};

// Largest detector two-theta (degrees) still treated as a flat, square-on detector.
constexpr double kTwoThetaToleranceDeg = 0.05;

Geometry geometryOf(const QX::Tarvex& record);

// d in Å at the point (x, y) in pixel units (a cell's centre is at +0.5);
// negative when undefined (no geometry, or the beam centre itself).
double resolutionAt(const Geometry& g, double x, double y);

// Distance in mm from the beam centre on the detector of the ring of spacing d;
// negative when d is below the smallest spacing the wavelength can reach.
double ringRadiusMm(const Geometry& g, double d);

}  // namespace view

#endif
