// Binary sections of a CBF file, read from the file's bytes in memory: the
// MIME header that announces a section, the layout scan that checks every
// section and text field before any other parser sees the file, and the
// byte-offset decoder of the photon-counting detectors' frames.
//
// Plain procedural code: every function returns one of the status values
// below and never reads outside the [file, file + length) it is given.
#ifndef CBF_BINARY_SECTION_H
#define CBF_BINARY_SECTION_H

#include <cstddef>
#include <cstdint>

enum {
    BSEC_OK = 0,
    BSEC_INCOMPLETE,     // header without a size, a blank line or the start marker
    BSEC_BEYOND_FILE,    // the section's bytes run past the end of the file
    BSEC_STRAY_MARKER,   // start marker bytes outside a section's data
    BSEC_STRAY_SECTION,  // section boundary outside a text field, or a mangled one
    BSEC_UNCLOSED_TEXT,  // text field still open at the end of the file
    BSEC_CONTROL_BYTE,   // control byte (other than tab and line ends) outside section data
    BSEC_SHORT,          // the data end before the requested elements
    BSEC_RANGE,          // a 64-bit step leaves the 32-bit element range
};

// One binary section as its MIME header describes it. Counts the header does
// not give are -1.
struct binary_section {
    size_t boundary;          // offset of the "--CIF-BINARY-FORMAT-SECTION--" line
    size_t data;              // offset of the first data byte (after the start marker)
    uint64_t size;            // X-Binary-Size: data bytes
    int64_t elements;         // X-Binary-Number-of-Elements
    int64_t fastest;          // X-Binary-Size-Fastest-Dimension
    int64_t second;           // X-Binary-Size-Second-Dimension
    int byte_offset;          // conversions="x-CBF_BYTE_OFFSET"
    int binary_encoding;      // Content-Transfer-Encoding: BINARY
    int signed_int32;         // X-Binary-Element-Type: "signed 32-bit integer"
    int little_endian;        // X-Binary-Element-Byte-Order: LITTLE_ENDIAN
    int has_md5;              // Content-MD5 given
    char md5[25];             // its base64 text, NUL-terminated
};

// The layout of a whole file: its sections (the first one described) and
// whether its text names array-structure categories.
struct cbf_layout {
    int sections;
    binary_section first;
    int array_structure;
};

// Reads the MIME header whose boundary line starts at offset `at` and the start
// marker after it. BSEC_OK when the header gives a size, ends with a blank line
// followed by the marker, and the data fit in the file.
int bsec_parse_header(const unsigned char* file, size_t length, size_t at, binary_section* section);

// Walks the file's lines: text fields open and close with ';' at a line start,
// every section boundary inside a text field starts a complete header
// (bsec_parse_header), a section's data (and the NUL padding after them) are
// skipped by its size, and no start marker, no other control byte, no boundary
// outside a text field and no open text field remain.
// These are the shapes the CIF/CBF library does not survive: bytes at a line
// start in a text field that it takes for a start marker (it does not compare
// all four marker bytes) make its lexer read a section whose header it never
// parsed, and it then formats pointers made of file bytes. A boundary outside
// a text field is a plain word to it, so a ';' line under the boundary opens
// the text field that holds the marker.
int bsec_scan_layout(const unsigned char* file, size_t length, cbf_layout* layout);

// Byte-offset decoding: each element is the previous one (0 before the first)
// plus a step of one signed byte; the byte -128 escapes to a 16-bit step,
// -32768 to a 32-bit one and -2^31 to a 64-bit one, all little-endian. Writes
// exactly `count` elements to out (stored bit patterns of signed 32-bit values)
// and sets *used to the bytes consumed. BSEC_SHORT when the `size` bytes end
// first, BSEC_RANGE when a 64-bit step leaves the 32-bit range; out is then
// filled up to the failing element only.
int bsec_decode_byte_offset(const unsigned char* in, size_t size, uint32_t* out, size_t count, size_t* used);

#endif
