/*
 * Small stateless helpers for the MAR module that can be called in any order. Word classification
 * counts character kinds over all but the last character. Byte reversal works in place on whole
 * words only. The resolution follows Bragg's law from the diffraction angle at a plate radius.
 */
#include "utils.h"
#include "FileIO.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

// The counts decide the type: for "-12.5\n", n is 5 and the examined "-12.5" gives one sign, one
// point and 3 digits, so 3 == n - 2 and the result is 2. An empty word gives n = -1 and returns 0.
// White space counts as a digit, so "1 2\n" is an integer.
int InputType(char* word)
{
    const int n = static_cast<int>(strlen(word)) - 1;
    int digits = 0, points = 0, signs = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (isspace(c)) {
            word[i] = ' ';
            ++digits;
        } else if (c == '.') {
            ++points;
        } else if (c == '+' || c == '-') {
            ++signs;
        } else if (isdigit(c)) {
            ++digits;
        }
    }
    if (points == 1 && signs == 0 && digits == n - 1)
        return 2;
    if (points == 1 && signs == 1 && digits == n - 2)
        return 2;
    if (points == 0 && signs == 1 && digits == n - 1)
        return 1;
    if (points == 0 && signs == 0 && digits == n)
        return 1;
    return 0;
}

void WrongType(int type, const char* key, const char* word)
{
    fprintf(stderr, "INPUT ERROR at key '%s' and argument '%s'!\n", key, word);
    if (type == 2)
        fprintf(stderr, "            Expected data type is: FLOAT...\n");
    else if (type == 1)
        fprintf(stderr, "            Expected data type is: INTEGER...\n");
}

void RemoveBlanks(char* text)
{
    size_t kept = 0;
    for (const char* p = text; *p; ++p)
        if (!isspace(static_cast<unsigned char>(*p)))
            ++kept;
    // Without this early return an all-blank text would be cut to an empty string.
    if (kept == 0)
        return;
    char* out = text;
    for (const char* p = text; *p; ++p)
        if (!isspace(static_cast<unsigned char>(*p)))
            *out++ = *p;
    *out = '\0';
}

void swaplong(char* data, int nbytes)
{
    // The test i + 3 < nbytes leaves 1 to 3 trailing bytes untouched when nbytes is not a multiple
    // of 4.
    for (int i = 0; i + 3 < nbytes; i += 4) {
        char* w = data + i;
        char t = w[0];
        w[0] = w[3];
        w[3] = t;
        t = w[1];
        w[1] = w[2];
        w[2] = t;
    }
}

void swapshort(unsigned short* data, int nbytes)
{
    for (int i = 0; i < nbytes / 2; ++i)
        data[i] = static_cast<unsigned short>((data[i] >> 8) | (data[i] << 8));
}

float GetResol(float radius, float distance, float wavelength)
{
    if (distance < 1.0f)
        return 0.0f;
    // theta is the full scattering angle, so half of it is the Bragg angle. With radius 100,
    // distance 100 and wavelength 1, theta is 45 degrees, sin(22.5 degrees) is 0.3827, and the
    // result is 1.307.
    const double theta = atan(radius / distance);
    if (theta < 0.0001)
        return 0.0f;
    return static_cast<float>(wavelength / (2.0 * sin(theta / 2.0)));
}

long writeAll(int fd, const void* data, size_t count)
{
    return static_cast<long>(QX::writeFully(fd, data, count));
}
