// Beam-stop masking: a disc fitted to the shadow of the beam stop and a band,
// or a chain of quadrilaterals, fitted to its supporting arm, returned as
// "-circlemask" and "-polymask" options for a downstream program.
//
// The shadow is found with rays and arcs that grow while their pixels stay
// uniform (standard deviation below a factor times the mean).
#include "Tarvex.h"
#include "formats.h"
#include "Console.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace QX {

namespace {

const double kDegree = 3.141592653589793 / 180.0;
const double kDiscDegree = 0.017453292519943295;
// Bounds of the adaptive loops: far more rounds than any real image needs.
const int kMaxFactorRounds = 40;
const int kMaxDiscMoves = 10000;
const int kMaxArcRaySteps = 100000;
// Raised by the disc fit, the first stage of autoMask, when the image shows
// no beam-stop shadow.
const char* const kNoBeamStop = "autoMask: no beam stop found";

// Halves round down, not away from zero: 2.5 gives 2, 2.6 gives 3, -1.5 gives -2.
double roundPixel(double v)
{
    const double f = std::floor(v);
    return v - f > 0.5 ? std::ceil(v) : f;
}

// Int of a coordinate computed in double; values beyond any image are clamped
// (they only ever meet bounds tests), a value that is not a number gives 0.
int toInt(double v)
{
    // Only a NaN compares unequal to itself.
    if (!(v == v))
        return 0;
    // Clamping first keeps the conversion within int range; converting a double beyond it would be
    // undefined.
    return static_cast<int>(std::max(-1e9, std::min(1e9, v)));
}

int clampTo(int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); }

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Two passes. The first vsnprintf only measures, and it consumes its list, hence the va_copy. A
// failed or empty format yields an empty string.
std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

// The result comes from new[], so the caller must free it with delete[].
char* ownedText(const std::string& text)
{
    char* result = new char[text.size() + 1];
    memcpy(result, text.c_str(), text.size() + 1);
    return result;
}

bool insideImage(int x, int y, int width, int height)
{
    return x >= 0 && y >= 0 && x < width && y < height;
}

// Ends on or past the outermost row or column count as border.
bool reachesBorder(double x, double y, int width, int height)
{
    return x >= width - 1 || y >= height - 1 || x <= 0 || y <= 0;
}

// The disc statistics need the whole 2R block inside the image.
bool discInside(int cx, int cy, float radius, int width, int height)
{
    const double r = std::ceil(static_cast<double>(radius));
    return cx - r >= 0 && cy - r >= 0 && cx + r <= width - 1 && cy + r <= height - 1;
}

// One of three ray end points is an outlier when it lies more than 1.5 times
// as far as each of the other two (the ray ran along the arm).
bool hasOutlier(const double distance[3])
{
    // With distances {10, 12, 30}, 30 exceeds both 15 and 18, so there is an outlier. With {10,
    // 12, 16} there is none.
    for (int i = 0; i < 3; ++i) {
        const double a = distance[(i + 1) % 3];
        const double b = distance[(i + 2) % 3];
        if (distance[i] > 1.5 * a && distance[i] > 1.5 * b)
            return true;
    }
    return false;
}

// Number of leading steps of a ray that stay inside the image (the image is
// convex, so they form a prefix).
int stepsInside(int x, int y, double dx, double dy, int steps, int width, int height)
{
    auto inside = [&](int k) {
        const double xk = x + roundPixel(k * dx);
        const double yk = y + roundPixel(k * dy);
        return xk >= 0 && yk >= 0 && xk <= width - 1 && yk <= height - 1;
    };
    if (steps <= 0 || !inside(0))
        return 0;
    if (inside(steps - 1))
        return steps;
    // Binary search for the last inside step. If steps is 10 and steps 0 to 6 are inside, lo ends
    // at 6 and 7 is returned.
    int lo = 0, hi = steps - 1;  // inside(lo), !inside(hi)
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (inside(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo + 1;
}

struct SensitiveArea {
    bool circular = false;
    int radius = 0;
};

// An image plate has empty corners: the circle of radius width/2 around the
// image centre is blank. Its sensitive disc ends at the first non-blank circle.
SensitiveArea sensitiveArea(Tarvex& t)
{
    SensitiveArea area;
    const int cx = t.getWidth() / 2;
    const int cy = t.getHeight() / 2;
    // If the circle of radius width/2 is not blank, the area is treated as rectangular: circular
    // false, radius 0.
    if (!t.circleIsBlank(cx, cy, static_cast<float>(t.getWidth() / 2)))
        return area;
    int r = t.getWidth() / 2;
    while (r > 0 && t.circleIsBlank(cx, cy, static_cast<float>(r)))
        --r;
    area.circular = r > 0;
    area.radius = r;
    return area;
}

// Point of the sensitive circle at an angle in degrees, rounded.
std::array<int, 2> circlePoint(Tarvex& t, int radius, double angle)
{
    // Integer halves of the size give the same centre that sensitiveArea tests.
    const double x = t.getWidth() / 2 + radius * std::cos(angle * kDegree);
    const double y = t.getHeight() / 2 + radius * std::sin(angle * kDegree);
    return {clampTo(toInt(roundPixel(x)), 0, t.getWidth() - 1),
            clampTo(toInt(roundPixel(y)), 0, t.getHeight() - 1)};
}

struct RayEnd {
    double x = 0, y = 0;
};

}  // namespace

// Fits the beam-stop disc, then searches for the arm as the longest uniform ray, refining from the
// rim if no straight ray reaches the border. It returns new[] text the caller frees with delete[].
// A single quadrilateral is kept if its spread is below the acceptance; otherwise a chain of
// quadrilaterals is used. Exceptions from backstopDiscFit are not caught.
char* Tarvex::autoMask(int bx, int by)
{
    // Images from file use stricter thresholds for uniformity and band acceptance.
    const bool fromFile = isOriginalImg() != 0;
    const double uniformity = fromFile ? 0.333 : 0.555;
    const double acceptance = fromFile ? 0.8 : 1.25;

    // Without a usable start point, the centre comes from the header beam position in pixels. For
    // formats counting Y from the far edge, the row is mirrored: height 3000 and row 1000 give
    // 2000.
    if (bx < 1 || by < 1) {
        bx = toInt(std::trunc(beamX / pixelX));
        const int row = toInt(std::trunc(beamY / pixelY));
        const Format* family = formatOfRecord(*this);
        by = family && family->beamYOrigin == BeamYOrigin::FarEdge ? height - row : row;
    }
    if (bx < 1 || by < 1 || bx > width - 2 || by > height - 2)
        throw TarvexException("autoMask: no good beam centre coordinates");

    // backstopDiscFit returns new float[3] (x, y, radius); the unique_ptr frees it.
    std::unique_ptr<float[]> disc(backstopDiscFit(bx, by));
    bx = toInt(roundPixel(disc[0]));
    by = toInt(roundPixel(disc[1]));
    const float r = disc[2];
    const std::string discText = formatText("-circlemask %d %d %f", bx, by, r);

    // Straight arm: the longest uniform ray from the disc centre.
    double bestLength = r;
    // bestLength starts at r, so only rays longer than the disc radius are candidates. The scan
    // stops at the first ray that reaches the border.
    double bestAngle = -1;
    bool found = false;
    int lastLength = 0;
    for (int a = 0; a < 360 && !found; ++a) {
        const double dx = std::cos(a * kDegree);
        const double dy = std::sin(a * kDegree);
        if (rayOnTileJoint(bx, by, dx, dy))
            continue;
        const int n = ray(bx, by, dx, dy, uniformity);
        lastLength = n;
        found = reachesBorder(bx + n * dx, by + n * dy, width, height);
        if (n > bestLength) {
            bestLength = n;
            bestAngle = a;
        }
    }
    // With no ray longer than the disc, or one only slightly longer (r 20, best 23), only the disc
    // mask is returned.
    if (bestAngle == -1 || std::fabs(bestLength - r) < 5.0)
        return ownedText(discText);

    int originX = bx, originY = by;
    int length = toInt(bestLength);
    if (!found) {
        // A bent arm: search again from the disc rim, at finer angles.
        QX::consolePrintf("Automask: no straight arm found, refining angle: %f\n", bestAngle);
        originX = toInt(std::floor(bx + r * std::cos(bestAngle * kDegree)));
        originY = toInt(std::floor(by + r * std::sin(bestAngle * kDegree)));
        if (!insideImage(originX, originY, width, height))
            return ownedText(discText);
        // Pass 0 uses 4-degree steps over bestAngle -40 to +36, and pass 1 uses 1-degree steps.
        // Once a border-reaching ray is found, the next pass uses 0.25 degrees and is the last.
        // Otherwise pass 2 uses 0.25 degrees anyway.
        double step = 16;
        double bestAverage = 10000;
        int bestN = lastLength;
        for (int pass = 0; pass < 3; ++pass) {
            // Captured before the pass, so the pass after the first success still runs.
            const bool lastPass = found;
            step = found ? 0.25 : step / 4;
            // Starting from the current angle keeps it when no ray in the pass wins.
            double kept = bestAngle;
            for (int i = 0; i < 20; ++i) {
                const double angle = bestAngle - 10 * step + i * step;
                const double dx = std::cos(angle * kDegree);
                const double dy = std::sin(angle * kDegree);
                if (rayOnTileJoint(originX, originY, dx, dy))
                    continue;
                const int n = ray(originX, originY, dx, dy, uniformity);
                if (!reachesBorder(originX + n * dx, originY + n * dy, width, height)) {
                    // Once a ray has reached the border, shorter arms no longer compete.
                    if (!found && n > bestN) {
                        bestN = n;
                        kept = angle;
                    }
                } else {
                    // Among rays reaching the border, the darkest wins. The average is taken from
                    // the disc centre, only over the steps that stay inside the image.
                    const int steps = stepsInside(bx, by, dx, dy, n - 1, width, height);
                    const float average = rayAverage(bx, by, dx, dy, steps);
                    if (average < bestAverage) {
                        kept = angle;
                        bestN = n;
                        bestAverage = average;
                    }
                    found = true;
                }
            }
            bestAngle = kept;
            if (lastPass)
                break;
        }
        if (!found)
            return ownedText(discText);
        QX::consolePrintf("Automask: refinement succesfull with %f deg from %d %d\n", bestAngle, originX, originY);
        length = bestN;
    }

    // The arm end is measured from the ray origin, the disc centre or its rim, along the chosen
    // angle.
    const double theta = bestAngle * kDegree;
    int armEnd[2] = {toInt(std::ceil(originX + length * std::cos(theta))),
                     toInt(std::ceil(originY + length * std::sin(theta)))};
    // Just inside the disc rim, which may run past the border of the image.
    int armStart[2] = {clampTo(toInt(std::floor(bx + 0.99 * r * std::cos(theta))), 0, width - 1),
                       clampTo(toInt(std::floor(by + 0.99 * r * std::sin(theta))), 0, height - 1)};

    std::unique_ptr<int[]> q(simpleArmFit(armStart, armEnd, static_cast<float>(bestAngle), r));
    const float average = averageQuad(q.get());
    // A NaN spread fails the comparison below, so a non-positive average sends the arm to
    // complexArmFit.
    const float spread = average > 0 ? std::sqrt(varianceQuad(q.get())) / average
                                     : std::numeric_limits<float>::quiet_NaN();
    QX::consolePrintf("test std-dev is %f times the average\n", spread);
    if (spread < acceptance)
        return ownedText(discText + formatText(" -polymask %d %d %d %d %d %d %d %d", q[0], q[1], q[2], q[3], q[4],
                                               q[5], q[6], q[7]));

    QX::consolePrintf("-polymask %d %d %d %d %d %d %d %d\n", q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
    std::unique_ptr<int[]> chain(complexArmFit(armStart, armEnd, static_cast<float>(bestAngle), r));
    std::string text = discText;
    // Each record holds side-1 x, y and then side-2 x, y. Joining record k-1 to record k as prev
    // side 1, prev side 2, cur side 2, cur side 1 walks the quadrilateral's outline. Records 0 and
    // 40 are always present, so there is at least one quadrilateral.
    for (int k = 1; chain[4 * k] != -1; ++k) {
        const int* prev = &chain[4 * (k - 1)];
        const int* cur = &chain[4 * k];
        text += formatText(" -polymask %d %d %d %d %d %d %d %d", prev[0], prev[1], prev[2], prev[3], cur[2], cur[3],
                           cur[0], cur[1]);
    }
    return ownedText(text);
}

// Three stages. Ray-end circles give a first disc, rays from just outside it may refine it, and a
// hill climb grows and moves it. The result is new float[3] x, y, radius, freed by the caller with
// delete[]. Later stages are discarded when they drift too far.
float* Tarvex::backstopDiscFit(int bx, int by)
{
    const double uniformity = isOriginalImg() ? 0.333 : 0.555;
    if (!insideImage(bx, by, width, height))
        throw TarvexException("backstopDiscFit: start point out of the image");

    // Stage 1: circles through the ends of three rays from the beam centre.
    double sumX = 0, sumY = 0;
    int circles = 0;
    float largest = 0;
    // Twelve triples at 15, 45 ... 345 degrees, with the three rays at a, a + 121 and a + 242. A
    // ray along a tile joint is turned by 10 degrees.
    for (int a = 15; a <= 345; a += 30) {
        double angle[3] = {static_cast<double>(a), a + 121.0, a + 242.0};
        double dx[3], dy[3];
        RayEnd end[3];
        double distance[3];
        for (int i = 0; i < 3; ++i) {
            dx[i] = std::cos(angle[i] * kDiscDegree);
            dy[i] = std::sin(angle[i] * kDiscDegree);
            if (rayOnTileJoint(bx, by, dx[i], dy[i])) {
                angle[i] += 10;
                dx[i] = std::cos(angle[i] * kDiscDegree);
                dy[i] = std::sin(angle[i] * kDiscDegree);
            }
            const int n = ray(bx, by, dx[i], dy[i], uniformity);
            end[i] = {std::ceil(bx + n * dx[i]), std::ceil(by + n * dy[i])};
            distance[i] = std::hypot(end[i].x - bx, end[i].y - by);
        }
        if (hasOutlier(distance)) {
            // One ray ran along the arm: use the opposite directions.
            for (int i = 0; i < 3; ++i) {
                const int n = ray(bx, by, -dx[i], -dy[i], uniformity);
                // The opposite end uses n - 1 steps, the last step that was still uniform.
                end[i] = {std::ceil(bx - (n - 1) * dx[i]), std::ceil(by - (n - 1) * dy[i])};
            }
        }
        float cx, cy, cr;
        // A return of 0 means fitCircle produced a circle; the truncated centres are summed and
        // the largest radius is kept.
        if (fitCircle(static_cast<float>(end[0].x), static_cast<float>(end[0].y), static_cast<float>(end[1].x),
                      static_cast<float>(end[1].y), static_cast<float>(end[2].x), static_cast<float>(end[2].y),
                      cx, cy, cr) == 0) {
            sumX += std::trunc(cx);
            sumY += std::trunc(cy);
            ++circles;
            largest = std::max(largest, cr);
        }
    }
    // At least two circles are needed, and the largest radius must be under a tenth of the width:
    // with width 3000, under 300 pixels.
    if (!(largest < 0.1 * width && circles > 1))
        throw TarvexException(kNoBeamStop);
    double centreX = std::floor(sumX / circles);
    double centreY = std::floor(sumY / circles);
    float radius = largest;

    // Stage 2: rays from just outside the stage-1 disc, at a smaller factor.
    sumX = sumY = 0;
    circles = 0;
    largest = 0;
    // The rays start at 1.01 times the stage-1 radius from its centre and use three quarters of
    // the uniformity factor. End distances are measured from the stage-1 centre.
    for (int a = 0; a <= 330; a += 30) {
        double angle[3] = {static_cast<double>(a), a + 120.0, a + 240.0};
        double dx[3], dy[3];
        RayEnd end[3];
        double distance[3];
        bool usable = true;
        auto startPoint = [&](double ux, double uy) {
            return std::array<int, 2>{toInt(std::ceil(centreX + 1.01 * radius * ux)),
                                      toInt(std::ceil(centreY + 1.01 * radius * uy))};
        };
        for (int i = 0; i < 3 && usable; ++i) {
            dx[i] = std::cos(angle[i] * kDiscDegree);
            dy[i] = std::sin(angle[i] * kDiscDegree);
            std::array<int, 2> s = startPoint(dx[i], dy[i]);
            if (rayOnTileJoint(s[0], s[1], dx[i], dy[i])) {
                angle[i] += 10;
                dx[i] = std::cos(angle[i] * kDiscDegree);
                dy[i] = std::sin(angle[i] * kDiscDegree);
                s = startPoint(dx[i], dy[i]);
            }
            if (!insideImage(s[0], s[1], width, height)) {
                usable = false;
                break;
            }
            const int n = ray(s[0], s[1], dx[i], dy[i], 0.75 * uniformity);
            end[i] = {std::ceil(s[0] + n * dx[i]), std::ceil(s[1] + n * dy[i])};
            distance[i] = std::hypot(end[i].x - centreX, end[i].y - centreY);
        }
        if (usable && hasOutlier(distance)) {
            for (int i = 0; i < 3 && usable; ++i) {
                const std::array<int, 2> s = startPoint(-dx[i], -dy[i]);
                if (!insideImage(s[0], s[1], width, height)) {
                    usable = false;
                    break;
                }
                const int n = ray(s[0], s[1], -dx[i], -dy[i], 0.75 * uniformity);
                end[i] = {std::ceil(s[0] - (n - 1) * dx[i]), std::ceil(s[1] - (n - 1) * dy[i])};
                distance[i] = std::hypot(end[i].x - centreX, end[i].y - centreY);
            }
        }
        // A triple is dropped if a start point leaves the image or an outlier remains after
        // reversal.
        if (!usable || hasOutlier(distance))
            continue;
        float cx, cy, cr;
        if (fitCircle(static_cast<float>(end[0].x), static_cast<float>(end[0].y), static_cast<float>(end[1].x),
                      static_cast<float>(end[1].y), static_cast<float>(end[2].x), static_cast<float>(end[2].y),
                      cx, cy, cr) == 0) {
            sumX += std::trunc(cx);
            sumY += std::trunc(cy);
            ++circles;
            largest = std::max(largest, cr);
        }
    }
    if (largest < 0.1 * width && circles > 1) {
        const double meanX = std::floor(sumX / circles);
        const double meanY = std::floor(sumY / circles);
        // The refined disc is taken only if its centre stays within 2% of the image size, 60
        // pixels for 3000.
        if (std::fabs(meanX - centreX) <= 0.02 * width && std::fabs(meanY - centreY) <= 0.02 * height) {
            centreX = meanX;
            centreY = meanY;
            radius = largest;
        }
    }

    // Stage 3: grow the disc while it stays uniform, then move its centre to
    // the neighbour of lowest variance, as long as that lowers the variance.
    const int startX = toInt(centreX), startY = toInt(centreY);
    int cx = startX, cy = startY;
    float rho = radius;
    float best = 10000;
    float last = 0;
    bool changed = true;
    bool failed = false;
    // The loop ends when the regrown disc's variance is not above the last neighbour tried, or
    // when no neighbour has variance at most best. It also ends after kMaxDiscMoves.
    for (int move = 0; last < best && move < kMaxDiscMoves; ++move) {
        if (changed) {
            if (!discInside(cx, cy, rho, width, height)) {
                failed = true;
                break;
            }
            float mean = averageDisc(static_cast<float>(cx), static_cast<float>(cy), rho);
            float var = varianceDisc(static_cast<float>(cx), static_cast<float>(cy), rho);
            // mean and var are taken before rho grows, so the loop stops a quarter pixel past the
            // last radius that was tested.
            while (std::sqrt(static_cast<double>(var)) < uniformity * mean) {
                if (!discInside(cx, cy, rho, width, height)) {
                    failed = true;
                    break;
                }
                mean = averageDisc(static_cast<float>(cx), static_cast<float>(cy), rho);
                var = varianceDisc(static_cast<float>(cx), static_cast<float>(cy), rho);
                rho += 0.25f;
                // A disc that keeps growing is no beam-stop shadow.
                if (rho - radius > 0.05 * width) {
                    failed = true;
                    break;
                }
            }
            if (failed)
                break;
            best = var;
            changed = false;
        }
        const int neighbours[4][2] = {{cx - 1, cy}, {cx + 1, cy}, {cx, cy - 1}, {cx, cy + 1}};
        // The first of the four neighbours with variance at or below best is taken, not the
        // lowest.
        for (const auto& nb : neighbours) {
            if (!discInside(nb[0], nb[1], rho, width, height))
                continue;
            last = varianceDisc(static_cast<float>(nb[0]), static_cast<float>(nb[1]), rho);
            if (last <= best) {
                cx = nb[0];
                cy = nb[1];
                changed = true;
                break;
            }
        }
        if (!changed)
            break;
    }

    // The stage-1/2 disc is returned instead when the climb failed, drifted more than 5% of the
    // size, or ended with the beam start outside the disc.
    const bool movedFar = std::abs(cx - startX) > 0.05 * width || std::abs(cy - startY) > 0.05 * height;
    const double dxs = static_cast<double>(bx) - cx, dys = static_cast<double>(by) - cy;
    const bool startOutside = dxs * dxs + dys * dys > static_cast<double>(rho) * rho;
    if (failed || movedFar || startOutside) {
        // The mean of the fitted centres can fall off the image: no disc there.
        if (!insideImage(startX, startY, width, height))
            throw TarvexException(kNoBeamStop);
        return new float[3]{static_cast<float>(centreX), static_cast<float>(centreY), radius};
    }
    return new float[3]{static_cast<float>(cx), static_cast<float>(cy), rho};
}

// Locates where the arm, ending at a border point, meets the edge of the sensitive area. It
// returns x, y and a unit step along that edge as new int[4]. The caller frees it with delete[].
// On a circular area the point lies on the sensitive circle at the point's direction from the
// centre. Otherwise the point moves inward past blank lines.
int* Tarvex::cleanEdgeVector(int x, int y)
{
    getImage();
    const SensitiveArea area = sensitiveArea(*this);
    const int halfW = width / 2, halfH = height / 2;
    const double R = area.radius;
    int theta = 0;
    if (area.circular) {
        const double ddx = static_cast<double>(x) - halfW;
        const double ddy = static_cast<double>(y) - halfH;
        // Direction of the point seen from the image centre, 0 to 359 degrees.
        const double degrees = (ddx == 0 && ddy == 0) ? 0.0 : std::atan2(ddy, ddx) / kDegree;
        // Adding 360 before the modulo maps negative atan2 angles to 0 to 359.
        theta = (toInt(std::floor(degrees)) + 360) % 360;
    }
    const double circleX = halfW + R * std::cos(theta * kDegree);
    const double circleY = halfH + R * std::sin(theta * kDegree);

    int ex, ey, sx, sy;
    if (x >= width - 1) {  // right edge
        sx = 0;
        sy = 1;
        if (area.circular) {
            ex = toInt(std::floor(circleX));
            ey = toInt(theta < 316 ? std::ceil(circleY) : std::floor(circleY));
        } else {
            // Blank border columns are not part of the sensitive area.
            ex = width - 1;
            while (ex > 0 && lineIsBlank(ex, false))
                --ex;
            ey = y;
        }
    } else if (x < 1) {  // left edge
        sx = 0;
        sy = -1;
        if (area.circular) {
            ex = toInt(std::ceil(circleX));
            ey = toInt(theta < 181 ? std::ceil(circleY) : std::floor(circleY));
        } else {
            ex = 0;
            while (ex < width - 1 && lineIsBlank(ex, false))
                ++ex;
            ey = y;
        }
    } else if (y < height - 1) {  // top edge
        sx = 1;
        sy = 0;
        if (area.circular) {
            ey = toInt(std::ceil(circleY));
            ex = toInt(theta < 270 ? std::floor(circleX) : std::ceil(circleX));
        } else {
            ey = 0;
            while (ey < height - 1 && lineIsBlank(ey, true))
                ++ey;
            ex = x;
        }
    } else {  // bottom edge
        sx = -1;
        sy = 0;
        if (area.circular) {
            ey = toInt(std::floor(circleY));
            ex = toInt(theta < 91 ? std::ceil(circleX) : std::floor(circleX));
        } else {
            ey = height - 1;
            while (ey > 0 && lineIsBlank(ey, true))
                --ey;
            ex = x;
        }
    }
    // Clamped so a circle point rounded outward stays inside the image.
    return new int[4]{clampTo(ex, 0, width - 1), clampTo(ey, 0, height - 1), sx, sy};
}

// Grows an arc of the given radius from angle, one pixel of arc per step, while it stays uniform.
// It returns the last uniform span in degrees, or -1 when factor is below 0.1 or NaN, the span
// passes 25 degrees, or the step cap is hit.
float Tarvex::arcRay(float angle, float radius, bool forward, double factor)
{
    // atan(1/radius) is about one pixel of arc: radius 1000 gives 0.0573 degrees.
    const float delta = static_cast<float>(std::atan(1.0 / radius) / kDegree) * (forward ? 1.0f : -1.0f);
    if (!(factor >= 0.1))
        return -1;
    float span = delta;
    float mean = arcAverage(radius, angle, angle + span);
    float var = arcVariance(radius, angle, angle + span);
    // The length cap holds in both directions.
    for (int i = 0; std::sqrt(static_cast<double>(var)) < factor * mean && std::fabs(span) < 25.0f; ++i) {
        if (i >= kMaxArcRaySteps)
            return -1;
        mean = arcAverage(radius, angle, angle + span);
        var = arcVariance(radius, angle, angle + span);
        span += delta;
    }
    // Subtracting delta gives the span before the step that broke uniformity.
    return std::fabs(span) > 25.0f ? -1.0f : span - delta;
}

// Fits one quadrilateral across the arm from A to the sensitive edge near B, with the edge step as
// the across-arm direction. It returns new int[8] in outline order: near side 1, near side 2, far
// side 2, far side 1. The caller frees it with delete[].
int* Tarvex::simpleArmFit(int* A, int* B, float angle, float radius)
{
    getImage();
    std::unique_ptr<int[]> edge(cleanEdgeVector(B[0], B[1]));
    const int sx = edge[2], sy = edge[3];
    // The darkest pixels across the arm at its two ends.
    std::unique_ptr<int[]> nearEnd(lowestPixelAround(A[0], A[1], -sx, -sy));
    std::unique_ptr<int[]> farEnd(lowestPixelAround(edge[0], edge[1], -sx, -sy));
    const int nx = nearEnd[0], ny = nearEnd[1], fx = farEnd[0], fy = farEnd[1];

    std::unique_ptr<int[]> q(new int[8]{nx, ny, nx, ny, fx, fy, fx, fy});
    double factor = 0.5;
    double bandWidth = 1000;
    // Each round tightens the factor by 1.25 until the near band, a Manhattan width, is at most
    // 1.5 × radius: 30 for radius 20. bandWidth starts at 1000, so a first round always runs
    // unless the radius is 667 or more.
    for (int round = 0; bandWidth > 1.5 * radius && round < kMaxFactorRounds; ++round) {
        const int n1 = ray(nx, ny, sx, sy, factor);
        q[0] = nx + n1 * sx;
        q[1] = ny + n1 * sy;
        const int n2 = ray(nx, ny, -sx, -sy, factor);
        q[2] = nx - n2 * sx;
        q[3] = ny - n2 * sy;
        bandWidth = std::abs(q[0] - q[2]) + std::abs(q[1] - q[3]);
        factor /= 1.25;
    }

    const double nearWidth = bandWidth;
    factor = 0.45;
    bandWidth = 1000;
    const SensitiveArea area = sensitiveArea(*this);
    // The far band may be up to three times the near width. On a circular area its sides are arc
    // ends on the sensitive circle, with a Euclidean width.
    for (int round = 0; bandWidth > 3 * nearWidth && round < kMaxFactorRounds; ++round) {
        if (!area.circular) {
            const int n = ray(fx, fy, sx, sy, factor);
            q[6] = fx + n * sx;
            q[7] = fy + n * sy;
            const int n2 = ray(fx, fy, -sx, -sy, factor);
            q[4] = fx - n2 * sx;
            q[5] = fy - n2 * sy;
            bandWidth = std::abs(q[7] - q[5]) + std::abs(q[6] - q[4]);
        } else {
            const float r = static_cast<float>(area.radius);
            const std::array<int, 2> side1 = circlePoint(*this, area.radius, angle + arcRay(angle, r, true, factor));
            const std::array<int, 2> side2 = circlePoint(*this, area.radius, angle + arcRay(angle, r, false, factor));
            q[6] = side1[0];
            q[7] = side1[1];
            q[4] = side2[0];
            q[5] = side2[1];
            bandWidth = std::hypot(q[6] - q[4], q[7] - q[5]);
        }
        factor /= 1.25;
    }
    return q.release();
}

// Samples cross-sections along the arm from A to the sensitive edge near B. Each section's width
// adapts to the one before it, and only the sections where an outline bends are kept. It returns
// new int[] records of 4 coordinates, ended by a record of four -1. The caller frees it with
// delete[].
int* Tarvex::complexArmFit(int* A, int* B, float angle, float radius)
{
    getImage();
    std::unique_ptr<int[]> edge(cleanEdgeVector(B[0], B[1]));
    const int ex = edge[2], ey = edge[3];
    const SensitiveArea area = sensitiveArea(*this);
    // Sections 0 to 39 step 2.5% of the way from A to the edge point. On a rectangular area,
    // section 40 is the edge point itself; on a circular one it comes from arcs after the loop.
    const int samples = area.circular ? 40 : 41;

    // Cross-sections: side-1 point then side-2 point, clamped to the image so
    // that no coordinate can be taken for the -1 terminator.
    std::vector<std::array<int, 4>> section(41);
    // The first section is compared with a quarter of the disc radius per side: 5 for radius 20.
    double previous1 = 0.25 * radius, previous2 = 0.25 * radius;
    for (int i = 0; i < samples; ++i) {
        int px = edge[0], py = edge[1];
        if (i < 40) {
            px = toInt(std::floor(A[0] + i * 0.025 * (static_cast<double>(edge[0]) - A[0])));
            py = toInt(std::floor(A[1] + i * 0.025 * (static_cast<double>(edge[1]) - A[1])));
        }
        std::unique_ptr<int[]> centre(lowestPixelAround(px, py, ex, ey));
        const int cx = centre[0];
        const int cy = centre[1] == 2999 ? 2998 : centre[1];

        double factor1 = 0.5, factor2 = 0.5;
        double width1 = 0, width2 = 0;
        int side1[2] = {cx, cy}, side2[2] = {cx, cy};
        for (int round = 0;; ++round) {
            const int n1 = ray(cx, cy, ex, ey, factor1);
            side1[0] = cx + n1 * ex;
            side1[1] = cy + n1 * ey;
            width1 = std::abs(side1[0] - cx) + std::abs(side1[1] - cy);
            const int n2 = ray(cx, cy, -ex, -ey, factor2);
            side2[0] = cx - n2 * ex;
            side2[1] = cy - n2 * ey;
            width2 = std::abs(side2[0] - cx) + std::abs(side2[1] - cy);
            if (round >= kMaxFactorRounds)
                break;
            // A side wider than three times its previous width tightens its factor by 1.25. One
            // narrower than a third loosens it by 1.75. Both sides change together when their sum
            // is out of range. The loop ends when no rule fires or after kMaxFactorRounds.
            if (width1 + width2 > 3 * (previous1 + previous2)) {
                factor1 /= 1.25;
                factor2 /= 1.25;
            } else if (width1 > 3 * previous1) {
                factor1 /= 1.25;
            } else if (width2 > 3 * previous2) {
                factor2 /= 1.25;
            } else if (3 * (width1 + width2) < previous1 + previous2) {
                factor1 *= 1.75;
                factor2 *= 1.75;
            } else if (3 * width1 < previous1) {
                factor1 *= 1.75;
            } else if (3 * width2 < previous2) {
                factor2 *= 1.75;
            } else {
                break;
            }
        }
        previous1 = width1;
        previous2 = width2;
        section[i] = {side1[0], side1[1], side2[0], side2[1]};
    }
    if (area.circular) {
        const float r = static_cast<float>(area.radius);
        const std::array<int, 2> side1 = circlePoint(*this, area.radius, angle + arcRay(angle, r, true, 0.5));
        const std::array<int, 2> side2 = circlePoint(*this, area.radius, angle + arcRay(angle, r, false, 0.5));
        section[40] = {side1[0], side1[1], side2[0], side2[1]};
    }
    for (auto& s : section) {
        s[0] = clampTo(s[0], 0, width - 1);
        s[1] = clampTo(s[1], 0, height - 1);
        s[2] = clampTo(s[2], 0, width - 1);
        s[3] = clampTo(s[3], 0, height - 1);
    }

    // Keep a cross-section where either side of the outline bends.
    std::vector<int> kept{0};
    // A section is kept when the segment from the last kept section to it and the segment from it
    // to the next differ by more than about 12.8 degrees, a cosine below 0.975. The absolute value
    // also treats a full reversal as straight. Zero-length segments are ignored.
    for (int i = 1; i < 40; ++i) {
        const std::array<int, 4>& last = section[kept.back()];
        bool bends = false;
        for (int side = 0; side < 4; side += 2) {
            const double ax = section[i][side] - last[side], ay = section[i][side + 1] - last[side + 1];
            const double bx = section[i + 1][side] - section[i][side];
            const double by = section[i + 1][side + 1] - section[i][side + 1];
            const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
            if (la == 0 || lb == 0)
                continue;
            if (std::fabs((ax * bx + ay * by) / (la * lb)) < 0.975)
                bends = true;
        }
        if (bends)
            kept.push_back(i);
    }
    kept.push_back(40);

    // Four extra cells hold the -1 terminator record that autoMask stops at.
    int* outline = new int[4 * kept.size() + 4];
    for (size_t k = 0; k < kept.size(); ++k)
        std::copy(section[kept[k]].begin(), section[kept[k]].end(), outline + 4 * k);
    std::fill(outline + 4 * kept.size(), outline + 4 * kept.size() + 4, -1);
    return outline;
}

}  // namespace QX
