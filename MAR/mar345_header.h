// mar345 image plate header: 32 binary words, then 64-byte text records from
// byte 128 up to "END OF HEADER", the whole padded to 4096 bytes.
#ifndef MAR_MAR345_HEADER_H
#define MAR_MAR345_HEADER_H

#include <cstdint>
#include <cstdio>

#include "utils.h"

struct MAR345_HEADER {
    int32_t byteorder;     // 1234 when written in the reader's byte order
    char version[8];
    char program[16];
    int16_t scanner;       // serial number
    int16_t size;          // pixels per row
    char format;           // 0 image, 1 packed, 2 spiral
    char mode;             // 0 dose, 1 time
    int32_t high;          // number of high-value pixels
    int32_t pixels;        // total number of pixels
    int32_t adc_A, adc_B;
    int32_t add_A, add_B;
    int32_t gap[8];
    float pixel_length, pixel_height;  // micrometres
    float multiplier;
    float xcen, ycen;      // beam centre, pixels
    float roff, toff;
    float gain;
    float time;            // exposure, seconds
    float dosebeg, doseend, dosemin, dosemax, doseavg, dosesig;
    float wave;            // Angstrom
    float dist;            // mm
    float resol;
    float phibeg, phiend;  // degrees
    float omebeg, omeend;
    float theta;
    float chi;
    int32_t phiosc, omeosc;
    int32_t dosen;
    char source[32];
    float kV, mA;
    char filter[32];
    float polar;
    float slitx, slity;
    int32_t valmin, valmax;
    float valavg, valsig;
    int32_t histbeg, histend, histmax;
    char remark[56];
    // A full 24-character date (the ctime form) fills the field with no
    // terminating zero; shorter texts are zero-terminated.
    char date[24];
};

// Reads the header of an open stream; the defaults when it is null or shorter
// than the 32 binary words.
MAR345_HEADER Getmar345Header(FILE* fp);
// The same without reporting malformed values: for another look at a header
// already read.
MAR345_HEADER Getmar345HeaderQuietly(FILE* fp);

// A record holding the defaults.
MAR345_HEADER Setmar345Header();

// Writes the 4096-byte header to a descriptor from byte 0. Returns 1 when the
// whole header was written, else 0.
int Putmar345Header(int fd, MAR345_HEADER h);

#endif
