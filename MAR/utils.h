// Helpers of the MAR module: word classification for the text header records,
// byte-order reversal and the resolution at a radius on the plate.
#ifndef MAR_UTILS_H
#define MAR_UTILS_H

#include <cstddef>

// 0: not a number, 1: integer, 2: decimal number. The last character of the
// word is not examined; white space inside the word is replaced by a blank.
int InputType(char* word);

// Complains on standard error about a value of the wrong type; type 2 expects a
// decimal, 1 an integer, 0 names no type.
void WrongType(int type, const char* key, const char* word);

// Deletes every white-space character in place; an all-blank text is kept.
void RemoveBlanks(char* text);

// Reverses the bytes of each 4-byte word (nbytes / 4 words).
void swaplong(char* data, int nbytes);

// Swaps the two bytes of each 16-bit word (nbytes / 2 words).
void swapshort(unsigned short* data, int nbytes);

// Resolution in Angstrom at a radius on the plate (same unit as distance);
// 0 when the distance is below 1 or the angle is negligible.
float GetResol(float radius, float distance, float wavelength);

// Writes the whole buffer to a descriptor, retrying short writes; returns the
// number of bytes written.
long writeAll(int fd, const void* data, size_t count);

#endif
