// Geometry tests and pixel-sampling statistics: circle through three points,
// point in triangle or quadrilateral, and the mean and variance of the pixels
// on a disc, an arc, a ray and inside a quadrilateral, plus a few probes.
//
// A pixel of value 0 holds no data: the disc, arc and ray statistics skip it.
// Every pixel read is bounds-checked; coordinates are tested in double before
// they are converted to int, so no conversion can overflow.
#include "Tarvex.h"
#include "Console.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace QX {

namespace {

const double kPi = 3.141592653589793;
// An arc of more samples than this cannot lie inside any image.
const double kMaxArcSamples = 1e7;

// Nearest pixel index of a sampled coordinate, an exact half rounding down.
double roundPixel(double v)
{
    const double f = std::floor(v);
    return v - f > 0.5 ? std::ceil(v) : f;
}

// For printing coordinates that may be out of range or not a number.
int printable(double v)
{
    if (!(v == v))
        return std::numeric_limits<int>::min();
    if (v > 2147483647.0)
        return std::numeric_limits<int>::max();
    if (v < -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

float notANumber() { return std::numeric_limits<float>::quiet_NaN(); }

// Sums behind a mean (integer) and a variance (single precision: the value
// and its square).
struct PixelSums {
    int64_t sum = 0;
    float floatSum = 0;
    float floatSquares = 0;
    int count = 0;
    long long lastIndex = -1;

    void add(uint32_t v)
    {
        sum += v;
        floatSum += static_cast<float>(v);
        floatSquares += static_cast<float>(static_cast<uint64_t>(v) * v);
        ++count;
    }
    // Takes the non-zero pixel at index unless it is the one taken last.
    void addOnce(const uint32_t* pixels, long long index)
    {
        if (index == lastIndex)
            return;
        const uint32_t v = pixels[index];
        if (v == 0)
            return;
        add(v);
        lastIndex = index;
    }
    float mean() const { return count ? static_cast<float>(sum) / count : notANumber(); }
    float variance() const
    {
        if (!count)
            return notANumber();
        const float m = floatSum / count;
        return floatSquares / count - m * m;
    }
};

// The pixels of a ray walked one step at a time.
class RayWalk {
public:
    RayWalk(const uint32_t* pixels, int width, int height, int x, int y, double dx, double dy)
        : pixels(pixels), width(width), height(height), x(x), y(y), dx(dx), dy(dy) {}

    // Adds step k; a step out of the image is reported and thrown.
    void addStep(int k)
    {
        const double xk = x + roundPixel(k * dx);
        const double yk = y + roundPixel(k * dy);
        if (!(xk >= 0 && yk >= 0 && yk <= height - 1 && xk <= width - 1)) {
            QX::consolePrintf("coordinates: %d %d\n", printable(xk), printable(yk));
            throw TarvexException("rayVariance: Unexpected step out of image");
        }
        sums.addOnce(pixels, static_cast<long long>(yk) * width + static_cast<long long>(xk));
    }
    PixelSums sums;

private:
    const uint32_t* pixels;
    int width, height, x, y;
    double dx, dy;
};

PixelSums raySums(const uint32_t* pixels, int width, int height, int x, int y, double dx, double dy, int steps)
{
    RayWalk walk(pixels, width, height, x, y, dx, dy);
    for (int k = 0; k < steps; ++k)
        walk.addStep(k);
    return walk.sums;
}

}  // namespace

int fitCircle(float x1, float y1, float x2, float y2, float x3, float y3, float& cx, float& cy, float& r)
{
    if (std::fabs(x1 - x2) < 1.0f || std::fabs(x2 - x3) < 1.0f || std::fabs(x1 - x3) < 1.0f ||
        std::fabs(y1 - y2) < 1.0f || std::fabs(y2 - y3) < 1.0f || std::fabs(y1 - y3) < 1.0f)
        return 1;
    const float a = 2 * (x1 - x2);
    const float b = 2 * (x2 - x3);
    const float c = 2 * (y1 - y2);
    const float d = 2 * (y2 - y3);
    const float e = x1 * x1 - x2 * x2 + y1 * y1 - y2 * y2;
    const float f = x2 * x2 - x3 * x3 + y2 * y2 - y3 * y3;
    const float det = a * d - b * c;
    // Collinear points have no circle; an infinite one is no answer either.
    if (det == 0)
        return 1;
    const float fx = (e * d - f * c) / det;
    const float fy = (f * a - e * b) / det;
    const float fr = std::sqrt((x1 - fx) * (x1 - fx) + (y1 - fy) * (y1 - fy));
    if (!std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(fr))
        return 1;
    cx = fx;
    cy = fy;
    r = fr;
    return 0;
}

bool isInsideTriangle(int* triangle, int x, int y)
{
    // Barycentric coordinates of (x, y) in the frame of the edges from P1.
    const double e0x = static_cast<double>(triangle[4]) - triangle[0];
    const double e0y = static_cast<double>(triangle[5]) - triangle[1];
    const double e1x = static_cast<double>(triangle[2]) - triangle[0];
    const double e1y = static_cast<double>(triangle[3]) - triangle[1];
    const double e2x = static_cast<double>(x) - triangle[0];
    const double e2y = static_cast<double>(y) - triangle[1];
    const double dot00 = e0x * e0x + e0y * e0y;
    const double dot01 = e0x * e1x + e0y * e1y;
    const double dot02 = e0x * e2x + e0y * e2y;
    const double dot11 = e1x * e1x + e1y * e1y;
    const double dot12 = e1x * e2x + e1y * e2y;
    const double den = dot00 * dot11 - dot01 * dot01;
    if (den == 0)
        return false;  // a flat triangle holds no point
    const double u = (dot11 * dot02 - dot01 * dot12) / den;
    const double v = (dot00 * dot12 - dot01 * dot02) / den;
    return u > 0 && u < 1 && v > 0 && v < 1 && u + v <= 1;
}

// Twice the signed area of the triangle (a, b, p): positive when p lies to
// the left of the line from a to b, zero on it.
static double crossFrom(const int* a, const int* b, double px, double py)
{
    return (static_cast<double>(b[0]) - a[0]) * (py - a[1]) - (static_cast<double>(b[1]) - a[1]) * (px - a[0]);
}

// Whether (x, y) lies strictly between corners 0 and 2 of the quadrilateral,
// on the diagonal that splits it, while corners 1 and 3 lie on either side
// of that diagonal (so that it runs through the inside, not along the outline).
static bool onInnerDiagonal(const int* quad, int x, int y)
{
    const int* c0 = quad;
    const int* c2 = quad + 4;
    const double side1 = crossFrom(c0, c2, quad[2], quad[3]);
    const double side3 = crossFrom(c0, c2, quad[6], quad[7]);
    if (!((side1 > 0 && side3 < 0) || (side1 < 0 && side3 > 0)))
        return false;
    if (crossFrom(c0, c2, x, y) != 0)
        return false;
    const double dx = static_cast<double>(c2[0]) - c0[0], dy = static_cast<double>(c2[1]) - c0[1];
    const double along = (static_cast<double>(x) - c0[0]) * dx + (static_cast<double>(y) - c0[1]) * dy;
    return along > 0 && along < dx * dx + dy * dy;
}

bool isInsideQuad(int* quad, int x, int y)
{
    int first[6] = {quad[0], quad[1], quad[2], quad[3], quad[4], quad[5]};
    int second[6] = {quad[0], quad[1], quad[4], quad[5], quad[6], quad[7]};
    // Both triangles leave out their edges through corner 0, the shared
    // diagonal among them; its inner points belong to the quadrilateral.
    return isInsideTriangle(first, x, y) || isInsideTriangle(second, x, y) || onInnerDiagonal(quad, x, y);
}

// Disc statistics over the 2R x 2R block around the rounded centre.
static PixelSums discSums(const uint32_t* pixels, int width, int height, float cx, float cy, float radius)
{
    const double r = std::ceil(static_cast<double>(radius));
    const double ix = roundPixel(cx);
    const double iy = roundPixel(cy);
    if (!(ix - r >= 0 && iy - r >= 0 && ix + r <= width - 1 && iy + r <= height - 1)) {
        QX::consolePrintf("centre: %.2f %.2f, radius: %f\n", cx, cy, radius);
        throw TarvexException("averageDisc: Specified circle is partly out of the image");
    }
    PixelSums sums;
    if (radius < 0)
        return sums;  // an empty block
    const double limit = static_cast<double>(radius) * radius;
    const int x0 = static_cast<int>(ix), y0 = static_cast<int>(iy), R = static_cast<int>(r);
    for (int x = x0 - R; x < x0 + R; ++x) {
        for (int y = y0 - R; y < y0 + R; ++y) {
            const double d2 = static_cast<double>(x - x0) * (x - x0) + static_cast<double>(y - y0) * (y - y0);
            const uint32_t v = pixels[static_cast<size_t>(y) * width + x];
            if (d2 <= limit && v != 0)
                sums.add(v);
        }
    }
    return sums;
}

float Tarvex::averageDisc(float cx, float cy, float radius)
{
    return discSums(getImage(), width, height, cx, cy, radius).mean();
}

float Tarvex::varianceDisc(float cx, float cy, float radius)
{
    return discSums(getImage(), width, height, cx, cy, radius).variance();
}

// Arc around the image centre, about one pixel of arc per step; points that
// fall outside the image hold no data and are skipped like zero pixels.
static PixelSums arcSums(const uint32_t* pixels, int width, int height, float radius, float angle1, float angle2)
{
    if (!(radius > 0) || !std::isfinite(radius))
        throw TarvexException("arcAverage: bad radius");
    const double start = std::min(angle1, angle2) * kPi / 180.0;
    const double end = std::max(angle1, angle2) * kPi / 180.0;
    const double step = std::atan(1.0 / radius);
    if (!std::isfinite(start) || !std::isfinite(end) || (end - start) / step > kMaxArcSamples)
        throw TarvexException("arcAverage: arc too long");
    // Counted steps: at large angles adding the step may not change theta.
    const long steps = static_cast<long>((end - start) / step);
    const int cx = width / 2;
    const int cy = height / 2;
    PixelSums sums;
    for (long i = 0; i <= steps; ++i) {
        const double theta = start + i * step;
        const double x = roundPixel(cx + radius * std::cos(theta));
        const double y = roundPixel(cy + radius * std::sin(theta));
        if (x < 0 || y < 0 || x > width - 1 || y > height - 1)
            continue;
        sums.addOnce(pixels, static_cast<long long>(y) * width + static_cast<long long>(x));
    }
    return sums;
}

float Tarvex::arcAverage(float radius, float angle1, float angle2)
{
    return arcSums(getImage(), width, height, radius, angle1, angle2).mean();
}

float Tarvex::arcVariance(float radius, float angle1, float angle2)
{
    return arcSums(getImage(), width, height, radius, angle1, angle2).variance();
}

float Tarvex::rayAverage(int x, int y, double dx, double dy, int steps)
{
    return raySums(getImage(), width, height, x, y, dx, dy, steps).mean();
}

float Tarvex::rayVariance(int x, int y, double dx, double dy, int steps)
{
    return raySums(getImage(), width, height, x, y, dx, dy, steps).variance();
}

int Tarvex::ray(int x, int y, double dx, double dy, double factor)
{
    if (!(factor >= 0.1))
        return -1;
    const uint32_t* pixels = getImage();
    const double stride = std::max(std::fabs(dx), std::fabs(dy));
    if (!std::isfinite(stride) || !(stride >= 1e-6))
        throw TarvexException("ray: bad direction");
    // The ray leaves the image within this many steps.
    const double bound = std::min((static_cast<double>(width) + height) / stride + 2.0, 2147483000.0);
    const int maxSteps = static_cast<int>(bound);

    // The sums for n steps are those for n - 1 steps plus step n - 1, so the
    // ray grows one step at a time instead of being summed again.
    RayWalk walk(pixels, width, height, x, y, dx, dy);
    int n = 1;
    walk.addStep(0);
    float mean = walk.sums.mean();
    float var = walk.sums.variance();
    bool outside = false;
    while (std::sqrt(static_cast<double>(var)) < mean * factor && !outside && n < maxSteps) {
        ++n;
        const double nx = x + n * dx;
        const double ny = y + n * dy;
        if (nx > 0 && nx < width - 1 && ny > 0 && ny < height - 1) {
            walk.addStep(n - 1);
            mean = walk.sums.mean();
            var = walk.sums.variance();
        } else {
            outside = true;
        }
    }
    return outside ? n : n - 1;
}

// Pixels of the quadrilateral's bounding box (clipped to the image) that lie
// inside it, zeros included.
static PixelSums quadSums(const uint32_t* pixels, int width, int height, int* quad)
{
    int xmin = std::min(std::min(quad[0], quad[2]), std::min(quad[4], quad[6]));
    int xmax = std::max(std::max(quad[0], quad[2]), std::max(quad[4], quad[6]));
    int ymin = std::min(std::min(quad[1], quad[3]), std::min(quad[5], quad[7]));
    int ymax = std::max(std::max(quad[1], quad[3]), std::max(quad[5], quad[7]));
    xmin = std::max(xmin, 0);
    ymin = std::max(ymin, 0);
    xmax = std::min(xmax, width - 1);
    ymax = std::min(ymax, height - 1);
    PixelSums sums;
    for (int y = ymin; y <= ymax; ++y)
        for (int x = xmin; x <= xmax; ++x)
            if (isInsideQuad(quad, x, y))
                sums.add(pixels[static_cast<size_t>(y) * width + x]);
    return sums;
}

float Tarvex::averageQuad(int* quad)
{
    return quadSums(getImage(), width, height, quad).mean();
}

float Tarvex::varianceQuad(int* quad)
{
    return quadSums(getImage(), width, height, quad).variance();
}

int* Tarvex::lowestPixelAround(int x, int y, int dx, int dy)
{
    const uint32_t* pixels = getImage();
    if (x < 0 || y < 0 || x >= width || y >= height)
        throw TarvexException("lowestPixelAround: point out of the image");
    const int64_t centre = pixels[static_cast<size_t>(y) * width + x];
    int64_t best = centre;
    int bestX = x, bestY = y;
    for (int k = -50; k < 50; ++k) {
        const int64_t px = x + static_cast<int64_t>(k) * dx;
        const int64_t py = y + static_cast<int64_t>(k) * dy;
        if (px < 0 || py < 0 || px >= width || py >= height)
            continue;
        const int64_t v = pixels[py * width + px];
        if (v < best && v + 4 < centre && v != 0) {
            best = v;
            bestX = static_cast<int>(px);
            bestY = static_cast<int>(py);
        }
    }
    return new int[2]{bestX, bestY};
}

bool Tarvex::lineIsBlank(int index, bool row)
{
    const uint32_t* pixels = getImage();
    if (index < 0 || index >= (row ? height : width))
        throw TarvexException("lineIsBlank: line out of the image");
    int zeros = 0;
    if (row) {
        for (int x = 0; x < width; ++x)
            zeros += pixels[static_cast<size_t>(index) * width + x] == 0;
    } else {
        for (int y = 0; y < height; ++y)
            zeros += pixels[static_cast<size_t>(y) * width + index] == 0;
    }
    // Measured against the width for columns too.
    return zeros > 0.15 * width;
}

bool Tarvex::circleIsBlank(int x, int y, float radius)
{
    const uint32_t* pixels = getImage();
    int zeros = 0;
    for (int a = 0; a < 360; ++a) {
        const double px = std::ceil(x + radius * std::cos(a * kPi / 180.0));
        const double py = std::ceil(y + radius * std::sin(a * kPi / 180.0));
        if (!(px >= 0 && py >= 0 && px <= width - 1 && py <= height - 1))
            continue;
        zeros += pixels[static_cast<size_t>(py) * width + static_cast<size_t>(px)] == 0;
    }
    return zeros > 120;
}

// Detectors tiled from 1024-pixel modules have a dead seam between modules; a
// ray running along a seam is no beam-stop arm. True when any seam is hit.
bool Tarvex::rayOnTileJoint(int x, int y, double dx, double dy)
{
    const bool tiledColumns = width > 0 && width % 1024 == 0;
    const bool tiledRows = height > 0 && height % 1024 == 0;
    bool hit = false;
    if (tiledColumns && std::fabs(dy) > 0.998) {
        for (int i = 1; i < width / 1024; ++i) {
            const int joint = 1024 * i - 1;
            if (dx == 0) {
                hit = hit || std::llabs(static_cast<long long>(x) - joint) <= 2;
            } else {
                const double t = (1024.0 * i - x - 1) / dx;
                const double row = std::floor(y + t * dy);
                hit = hit || (row >= 0 && row <= height - 1);
            }
        }
    }
    if (tiledRows && std::fabs(dx) > 0.998) {
        for (int i = 1; i < height / 1024; ++i) {
            const int joint = 1024 * i - 1;
            if (dy == 0) {
                hit = hit || std::llabs(static_cast<long long>(y) - joint) <= 2;
            } else {
                const double t = (1024.0 * i - y - 1) / dy;
                const double column = std::floor(x + t * dx);
                hit = hit || (column >= 0 && column <= width - 1);
            }
        }
    }
    return hit;
}

}  // namespace QX
