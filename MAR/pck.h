// Packed pixel stream of the mar300 and mar345 image plates: a text line
// "KORB packed image, X: %04d, Y: %04d" followed by blocks of predicted
// differences, least significant bit first.
#ifndef MAR_PCK_H
#define MAR_PCK_H

#include <cstdint>
#include <cstdio>

// Difference widths in bits, by the 3-bit width code of a block.
extern const int bitdecode[8];
// setbits[n] has the n low bits set (0 <= n <= 32).
extern const uint32_t setbits[33];

// Scans the stream from its start for the identification line and decodes the
// image that follows into img, which holds capacity values. Cells the stream
// does not reach (it ends early, or announces fewer than capacity pixels) are
// zero. Returns 1 after the scan (with or without an image found), 0 for a null
// stream, -1 when the line announces more than capacity pixels (nothing is
// decoded then).
int get_pck(FILE* fp, int16_t* img, long capacity);
int get_pck32(FILE* fp, int32_t* img, long capacity);

// The same scan from byte start, decoding into an image frame of capacity
// cells, every one of which is written (zero where no pixel was decoded, also
// when no image was found or -1 is returned). With sixteen set the predictor
// works on signed 16-bit values, as get_pck does, and each cell receives its
// value's low 16 bits, 0 to 65535; otherwise the arithmetic is get_pck32's.
int get_pck_frame(FILE* fp, long start, int sixteen, uint32_t* img, long capacity);

// Decodes x * y pixels from the bits at the stream's position into img, but
// never more than capacity; cells not reached are zero.
void unpack_long(FILE* fp, int x, int y, int32_t* img, long capacity);

#endif
