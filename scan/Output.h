// Record writers: aligned table, CSV (RFC 4180) and JSON Lines.
#ifndef QUORBIN_SCAN_OUTPUT_H
#define QUORBIN_SCAN_OUTPUT_H

#include <cstdio>
#include <memory>
#include <string>

#include "Options.h"
#include "Scan.h"

namespace scan {

struct Columns {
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

}  // namespace scan

#endif
