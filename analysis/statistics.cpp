// Image statistics: histogram of pixel magnitudes, the outer-ring test, radial
// and azimuthal profiles, and the Bragg conversions between resolution and
// ring radius.
#include "Tarvex.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace QX {

namespace {

const double kPi = 3.141592653589793;
// Largest number of radial bins accepted; far beyond any detector's half width.
const int kMaxRadialBins = 1 << 20;

}  // namespace

int* Tarvex::histogram()
{
    const uint32_t* pixels = getImage();
    const size_t cells = static_cast<size_t>(width) * height;
    int* bins = new int[17]();
    for (size_t i = 0; i < cells; ++i) {
        // Magnitude class of the low 16 bits read as a signed value.
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(pixels[i] & 0xFFFFu));
        if (v < 0) {
            ++bins[16];
        } else if (v == 0) {
            ++bins[0];
        } else {
            int bit = 14;
            while (!(v & (1 << bit)))
                --bit;
            ++bins[bit + 1];
        }
    }
    return bins;
}

int Tarvex::corner()
{
    if (!image) {
        fprintf(stderr, "Image NULL\n");
        throw "Image is NULL";
    }
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Midway between the mean half side and the half diagonal: outside the
    // inscribed circle, so a round detector reads its empty corners here.
    const float r = static_cast<float>(((w + h) * 0.5 + std::sqrt(static_cast<double>(w * w + h * h))) * 0.25);
    const int halfW = width / 2;
    const int halfH = height / 2;

    int64_t sum = 0;
    int count = 0;
    for (double theta = 0; theta < 2 * kPi; theta += kPi * 0.01) {
        const double xd = halfW + std::cos(theta) * r;
        const double yd = halfH + std::sin(theta) * r;
        if (!(xd > -1.0 && xd < width && yd > -1.0 && yd < height))
            continue;
        const int x = static_cast<int>(xd);
        const int y = static_cast<int>(yd);
        if (x < 0 || y < 0 || x >= width || y >= height)
            continue;
        sum += static_cast<int32_t>(image[static_cast<size_t>(y) * width + x]);
        ++count;
    }
    if (count == 0) {
        fprintf(stderr, "Error compting background\n");
        throw "Error in computing background!";
    }
    return static_cast<float>(sum) / count >= 1.0f ? 1 : 0;
}

float* Tarvex::radial(int n)
{
    const uint32_t* pixels = getImage();
    if (n < 1 || n > kMaxRadialBins)
        throw TarvexException("radial: bad number of bins");

    const float binWidth = static_cast<float>((width * 0.5) / n);
    std::vector<float> sums(n + 1, 0.0f);
    std::vector<int> counts(n + 1, 0);
    for (int y = 0; y < height; ++y) {
        const double dy = y - height * 0.5;
        for (int x = 0; x < width; ++x) {
            const double dx = x - width * 0.5;
            const float value = static_cast<float>(pixels[static_cast<size_t>(y) * width + x] & 0xFFFFu);
            const float distance = static_cast<float>(std::sqrt(dy * dy + dx * dx));
            // Compared before the conversion so that no bin index can overflow.
            const float q = distance / binWidth;
            const int bin = q < static_cast<float>(n) ? static_cast<int>(q) : n;
            sums[bin] += value;
            ++counts[bin];
        }
    }
    float* result = new float[n + 1];
    for (int i = 0; i <= n; ++i)
        result[i] = counts[i] ? sums[i] / counts[i] : 0.0f;
    return result;
}

float* Tarvex::radial() { return radial(16); }

float* Tarvex::asymmetry()
{
    const uint32_t* pixels = getImage();
    const int halfW = width / 2;
    const int halfH = height / 2;
    float* result = new float[18];
    for (int k = 0; k < 18; ++k) {
        const double theta = k * 4.0 * 0.7853981633974483 / 18.0;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        double positive = 0;
        double negative = 0;
        for (int y = 0; y < height; ++y) {
            const int dy = y - halfH;
            for (int x = 0; x < width; ++x) {
                const double v = pixels[static_cast<size_t>(y) * width + x];
                if ((x - halfW) * c + dy * s > 0)
                    positive += v;
                else
                    negative += v;
            }
        }
        // A blank image gives 0/0: not a number, written out rather than divided.
        const double total = positive + negative;
        result[k] = total > 0 ? static_cast<float>((positive - negative) / total)
                              : std::numeric_limits<float>::quiet_NaN();
    }
    return result;
}

float Tarvex::resolRingRadius(float d)
{
    const float theta = static_cast<float>(std::asin(wavelength / (2 * d)));
    return static_cast<float>(distance * std::tan(2 * theta));
}

float Tarvex::resolOnRadius(float r)
{
    const float twoTheta = static_cast<float>(std::atan(r / distance));
    const float theta = static_cast<float>(twoTheta / 2.0);
    return static_cast<float>(wavelength / (2 * std::sin(theta)));
}

}  // namespace QX
