/*
 * Derives a detector geometry from a record's header and converts between pixel positions and
 * Bragg spacings. geometryOf checks the needed quantities in a fixed order and records the first
 * one missing in why, leaving valid false. resolutionAt and ringRadiusMm return -1 for an invalid
 * geometry or an undefined answer, so callers test only the sign.
 */
#include "Geometry.h"

#include <cmath>

#include "FamilyRules.h"
#include "RecordFields.h"
#include "Tarvex.h"

namespace view {

Geometry geometryOf(const QX::Tarvex& record)
{
    Geometry g;
    // The record's floats through their shortest decimals, as the header
    // fields show them: 99.3 mm / 0.0816 mm is then 1216.9117..., not a
    // neighbour of it.
    const double wavelength = QX::widenFloat(record.getWavelength());
    const double distance = QX::widenFloat(record.getDistance());
    const double px = QX::widenFloat(record.getPixelX());
    const double py = QX::widenFloat(record.getPixelY());
    const double bx = QX::widenFloat(record.getBeamX());
    const double by = QX::widenFloat(record.getBeamY());
    const double twoTheta = QX::widenFloat(record.getTwoTheta());
    auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    // The first failed check wins: a record with neither wavelength nor distance reports "no
    // wavelength". A beam centre of exactly (0, 0) counts as unset.
    if (!positive(wavelength))
        g.why = "no wavelength";
    else if (!positive(distance))
        g.why = "no detector distance";
    else if (!positive(px) || !positive(py))
        g.why = "no pixel size";
    else if (!std::isfinite(bx) || !std::isfinite(by) || (bx == 0 && by == 0))
        g.why = "no beam centre";
    else if (!std::isfinite(twoTheta) || std::fabs(twoTheta) > kTwoThetaToleranceDeg)
        g.why = "detector two-theta is not zero";
    if (!g.why.empty())
        return g;
    g.valid = true;
    g.wavelengthA = wavelength;
    g.distanceMm = distance;
    g.pixelXMm = px;
    g.pixelYMm = py;
    g.beamX = bx / px;
    // This converts the beam centre to pixels measured from the top row. For far-edge families it
    // is flipped: height 4362 and by/py = 2000 give 2362.
    g.beamY = beamYFromFarEdge(record) ? record.getHeight() - by / py : by / py;
    return g;
}

double resolutionAt(const Geometry& g, double x, double y)
{
    if (!g.valid)
        return -1;
    // The radius from the beam is in mm, with each axis scaled by its own pixel size.
    const double r = std::hypot((x - g.beamX) * g.pixelXMm, (y - g.beamY) * g.pixelYMm);
    const double twoTheta = std::atan(r / g.distanceMm);
    if (twoTheta <= 0)
        return -1;
    // Bragg's law with n = 1, d = λ / (2 sin θ). Example: λ = 1 Å, r = 100 mm and distance 100 mm
    // give 2θ = 45° and d ≈ 1.307 Å.
    return g.wavelengthA / (2 * std::sin(twoTheta / 2));
}

double ringRadiusMm(const Geometry& g, double d)
{
    // If λ/(2d) is 1 or more, no angle satisfies Bragg's law. For example, λ = 1 Å and d = 0.5 Å
    // give 1, so the result is -1.
    if (!g.valid || d <= 0 || g.wavelengthA / (2 * d) >= 1)
        return -1;
    const double twoTheta = 2 * std::asin(g.wavelengthA / (2 * d));
    // Beyond 90 degrees the scattered ray never meets a flat detector facing the beam.
    if (twoTheta >= M_PI / 2)
        return -1;
    // This is the inverse of resolutionAt: r = D tan 2θ for a flat detector square to the beam.
    return g.distanceMm * std::tan(twoTheta);
}

}  // namespace view
