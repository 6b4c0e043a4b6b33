// mar300 image plate header: a 124-byte binary record in the writer's byte
// order, optionally followed by 16-byte text fields, padded to one row of
// 16-bit pixels (2 x pixels_x bytes).
#ifndef MAR_MAR300_HEADER_H
#define MAR_MAR300_HEADER_H

#include <cstdint>
#include <cstdio>

#include "utils.h"

struct MAR300_HEADER {
    int32_t pixels_x;       // pixels per row
    int32_t pixels_y;       // rows
    int32_t lrecl;
    int32_t max_rec;
    int32_t high_pixels;
    int32_t high_records;
    int32_t counts_start;
    int32_t counts_end;
    int32_t exptime_sec;
    int32_t exptime_units;
    float prog_time;
    float r_max;
    float r_min;
    float p_r;
    float p_l;
    float p_x;
    float p_y;
    float centre_x;
    float centre_y;
    float lambda;           // Angstrom
    float distance;
    float phi_start;        // degrees
    float phi_end;
    float omega;
    float multiplier;
    // A full 24-character date (the ctime form) fills the field with no
    // terminating zero.
    char date[24];
};

// Reads the header of an open stream and leaves it at byte 2 x pixels_x. An
// impossible size gives pixels_x = pixels_y = 0.
MAR300_HEADER Getmar300Header(FILE* fp);

// A record holding the defaults, dated now.
MAR300_HEADER Setmar300Header();

// Writes the record, the text fields and blanks up to 2 x pixels_x bytes from
// byte 0 of the descriptor. Returns 1 when that many bytes were written.
int Putmar300Header(int fd, int serial, MAR300_HEADER h);

#endif
