// Gain estimate: the smallest variance-to-mean ratio over random flat,
// well-exposed 30 x 30 areas (photon noise makes variance = gain x mean).
#include "Tarvex.h"
#include "Console.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace QX {

namespace {

const int kSide = 30;
const int kCells = kSide * kSide;
const int kWanted = 1000;
const int kFailLimit = 4 * kWanted;
const unsigned kDarkLimit = 99;
const double kFlatness = 0.9998477;  // cos(1 degree): slopes within tan(1 deg) of the level
// Once an area has been accepted rejections are not limited by kFailLimit; this
// bound keeps an image with very few usable areas from running for ever. Each
// rejection may scan a whole area, so it also bounds the time: real frames
// reach kWanted within a few thousand rejections.
const long kMaxRejections = 100000;

}  // namespace

double Tarvex::gain()
{
    if (!image)
        throw TarvexException("Image has not been loaded");
    if (width <= kSide || height <= kSide) {
        QX::consolePrintf("impossible to find a proper area to estimate gain!\n");
        return -1.0;
    }

    // A generator of its own: the C library's is shared by every thread.
    std::minstd_rand draw(std::random_device{}());
    double best = 10000.0;
    int planeFail = 0;
    int lowCount = 0;
    int accepted = 0;
    long rejections = 0;

    while (accepted < kWanted) {
        const int x0 = draw() % (width - kSide);
        const int y0 = draw() % (height - kSide);

        // Plane v = a.x + b.y + d fitted by least squares with x and y measured
        // from the centre of the area, so that d is the level of the area and
        // a, b its slopes per pixel; the area is flat when the slopes are small
        // against the level. (Sums of half-integer coordinates times 16-bit
        // values are exact in double.)
        const double cx = x0 + (kSide - 1) / 2.0;
        const double cy = y0 + (kSide - 1) / 2.0;
        double sxx = 0, syy = 0, sxy = 0, svx = 0, svy = 0, sx = 0, sy = 0;
        int64_t sv = 0;
        bool dark = false;
        for (int x = x0; x < x0 + kSide && !dark; ++x) {
            const uint32_t* column = image + x;
            const double px = x - cx;
            for (int y = y0; y < y0 + kSide; ++y) {
                const uint32_t v = static_cast<uint16_t>(column[static_cast<size_t>(y) * width]);
                if (v <= kDarkLimit) {
                    dark = true;
                    break;
                }
                const double py = y - cy;
                sxx += px * px;
                syy += py * py;
                sxy += px * py;
                svx += v * px;
                svy += v * py;
                sx += px;
                sy += py;
                sv += v;
            }
        }

        double d = 0;
        if (!dark) {
            const double det = sxx * syy - sxy * sxy;
            if (det != 0) {
                const double a = (1.0 / det) * (syy * svx - sxy * svy);
                const double b = (1.0 / det) * (sxx * svy - sxy * svx);
                d = double(sv) / kCells - (sx / kCells * a + sy / kCells * b);
                d = d / std::sqrt(a * a + b * b + d * d);
            }
        }

        if (!dark && d >= kFlatness) {
            const double mean = double(sv) / kCells;
            double squares = 0;
            for (int y = y0; y < y0 + kSide; ++y) {
                const uint32_t* row = image + static_cast<size_t>(y) * width;
                for (int x = x0; x < x0 + kSide; ++x) {
                    const double dv = static_cast<uint16_t>(row[x]) - mean;
                    squares += dv * dv;
                }
            }
            const double ratio = (squares / kCells) / mean;
            if (ratio < best) {
                best = ratio;
                gainXPos = x0;
                gainYPos = y0;
            }
            ++accepted;
            continue;
        }

        if (dark)
            ++lowCount;
        else
            ++planeFail;
        if (accepted == 0 && (planeFail > kFailLimit || lowCount > kFailLimit)) {
            QX::consolePrintf("Plane fitting failed %d times\n", planeFail);
            QX::consolePrintf("Pixel count was too low %d times\n", lowCount);
            QX::consolePrintf("impossible to find a proper area to estimate gain!\n");
            return -1.0;
        }
        if (++rejections > kMaxRejections)
            break;
    }
    return best;
}

}  // namespace QX
