// File type probe of the MAR reader.
#ifndef QUORBIN_MAR_H
#define QUORBIN_MAR_H

#include <string>

// -1 the file cannot be opened, 0 not a MAR file, 1 mar345, 2 mar300 packed
// file (".pck" in the path), 9 MAR CCD frame.
int is_mar(const std::string& path);

#endif
