// Record writers: aligned table, CSV (RFC 4180) and JSON Lines. CSV and JSON
// carry every value whole and every record has every key (null or empty when
// it has no value); the table is for a terminal: paths relative to the
// argument they were found under, long text cut.
#ifndef QUORBIN_SCAN_OUTPUT_H
#define QUORBIN_SCAN_OUTPUT_H

#include <cstdio>
#include <memory>
#include <string>

#include "Options.h"
#include "Scan.h"

namespace scan {

struct Columns {
    bool frame = false;  // one record per frame: its number
    bool gain = false;
    bool thumbnail = false;
};

class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    // Skipped files are never written.
    virtual void write(const ScanRecord& record) = 0;
    virtual void finish() {}
};

std::unique_ptr<RecordWriter> makeWriter(OutputFormat format, const Columns& columns, FILE* out);

// A real number in its shortest decimal form that reads back to the same
// double ("0.0816", "250", "nan").
std::string realText(double value);

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& text);

// Text fitted to a table column of `width` characters (UTF-8 characters, not
// bytes): control characters become '?', and a longer text is cut with an
// ellipsis, in its middle for a path (the start names the run, the end the
// file) and at its end otherwise.
std::string tableCell(const std::string& text, size_t width, bool path);

// Characters of UTF-8 text as a terminal counts them (one per code point).
size_t textWidth(const std::string& text);

}  // namespace scan

#endif
