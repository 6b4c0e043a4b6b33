// Bruker frame module: reads and writes area-detector frame files of header
// format 86 (fixed columns) and 100 (free style), and edits their headers.
//
// Plain procedural code: fixed-layout records, functions that return error
// numbers (0 on success, else the system error number), and diagnostics on
// standard output under the prefix "FRM2FRM-" (F fatal, W warning, I
// information; I messages only at debug level 3 or more). Nothing here throws.
#ifndef QUORBIN_FRM_LIB_H
#define QUORBIN_FRM_LIB_H

#include <cstddef>
#include <cstdint>

enum {
    FRM_NLINES = 96,       // header lines
    FRM_LINELEN = 80,      // characters per line, no terminating zero
    FRM_HEADERBYTES = 7680 // 15 blocks of 512 bytes
};

// The header record: 96 lines of 80 characters. Columns 0-6 hold the key,
// column 7 a colon, columns 8-79 the value text padded with blanks.
struct FRM_HEADER {
    char line[FRM_NLINES][FRM_LINELEN];
};
static_assert(sizeof(FRM_HEADER) == FRM_HEADERBYTES, "FRM_HEADER must be 7680 bytes");

// Low-level file access. itype 0 opens for reading and checks the frame
// signature ("FORMAT :" at byte 0, "VERSION:" at byte 80 or at the start of
// another line of the first 7680 bytes); any other itype
// opens for reading and writing, creating the file (mode 0600). nformat gets
// the number on line 0; ier gets 0, -1 (not a frame file; the descriptor is
// then closed and -1 returned) or a system error number.
int frm_open_file(const char* frmfilename, int itype, int* nformat, int* ier);
int frm_close_file(int fhFRM);
// Reads 7680 bytes; nbytes gets the count actually read (a short read is not
// an error: callers compare the count).
int frm_read_header(int fhFRM, FRM_HEADER* frm, int* nbytes);
// Reads the header of a frame just opened: HDRBLKS x 512 bytes (15 blocks
// when that line gives no number), with its lines arranged by
// frm_arrange_header, and leaves the file at the data block. hdrbytes gets
// the header's size in the file, nbytes the bytes of it read: fewer when the
// file ends inside its header (not an error: callers compare the two).
int frm_read_header_arranged(int fhFRM, FRM_HEADER* frm, int* nbytes, int* hdrbytes);
// Fills *frm from the nbytes header bytes of a frame whose lines may stand in
// any order: each line of the usual layout gets the line that starts with its
// key ("KEY    :", the n-th of them for a key that takes several lines),
// looked for first at its own index. A key found nowhere leaves its line
// blank; a line without a key (filler) stays as it is. Returns the number of
// lines moved or blanked.
int frm_arrange_header(FRM_HEADER* frm, const char* header, long long nbytes);
int frm_read_data(int fhFRM, int ncounts, int nbytespercount, void* counts, int* nbytes);
int frm_read_overflow(int fhFRM, int nsize, void* table, int* nbytes);
int frm_write_header(int fhFRM, const FRM_HEADER* frm, int* nbytes);
int frm_write_data(int fhFRM, int ncounts, int nbytespercount, const void* counts, int* nbytes);
int frm_write_overflow(int fhFRM, int nsize, const void* table, int* nbytes);

// Replaces one 80-character header line by newline (cut at its first CR or
// LF, at most 80 characters, padded with blanks). Returns 0.
int frm_modify_header(char* hdrline, const char* newline);

// Debug level from VOVO$DBGLEVEL, else VOVO_DBGLEVEL (0 when neither is set),
// read once and cached for the life of the process.
long dbglevel();
// Upper-case copy of src allocated with new[]; the caller releases it with delete[].
char* strupr(const char* src);
int min(int a, int b);

// Reads a whole frame of format 86 or 100. Fills *frm (lines 39 and 58 are
// rewritten to describe the returned array: 4 bytes per pixel, no linear
// scaling) and returns rows x columns pixels, row by row, allocated with
// new uint32_t[]: the caller owns the array and releases it with delete[].
// Returns null after printing a message on any failure, including a data
// block that the file does not hold. Tables cut short by the end of the file
// are used as far as they go; flagged pixels beyond them keep their stored
// value.
uint32_t* ReadFrameFile(const char* filename, FRM_HEADER* frm);

// Gives room for count pixels that stays owned by owner; null when there is none.
typedef uint32_t* (*FrameAllocator)(void* owner, size_t count);
// ReadFrameFile into an array from allocate(owner, rows x columns), so that the
// caller chooses how it is allocated. Returns that array, or null on any
// failure; the array is never released here.
uint32_t* ReadFrameFileInto(const char* filename, FRM_HEADER* frm, FrameAllocator allocate, void* owner);

// Bytes a frame file holds when whole, from its header: the header blocks, the
// data block and the tables the header counts (format-100 tables padded to 16
// bytes). -1 when the header cannot be read or gives no usable size; prints
// nothing.
long long FrameFileBytes(const char* filename);

// Writers. data holds rows x columns pixels (lines 40 and 41) and is used as
// the output buffer: on return it holds the narrowed pixel data. The header is
// rewritten in place. 0 on success, 1 on failure.
int SaveFrameFile(const char* filename, FRM_HEADER* frm, int32_t* data);
int SaveFrameFile_New(const char* filename, FRM_HEADER* frm, int32_t* data);
int SaveFrameFile_Old(const char* filename, FRM_HEADER* frm, int32_t* data);

// Header utilities.
int frm_convert_header(FRM_HEADER* frm, int bFreeFormat);
// Reformat the 72-character value line72 holding up to num integers (at most
// 6) or reals (at most 5); returns the count of values found (the value is
// left alone when none is found).
int frm_convert_header_longs(char* line72, int num, int bFreeFormat);
int frm_convert_header_reals(char* line72, int num, int bFreeFormat);
int frm_update_header(FRM_HEADER* frm, int newversion);
// 2 x 2 binning in place; returns 1 (and changes nothing) when the frame
// already has 512 columns, else 0.
int frm_shrink(FRM_HEADER* frm, int32_t* frmdata);

#endif
