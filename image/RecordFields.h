// Named fields of a loaded record: the one mapping from the record to the
// values of its header summary, with their units, used by every output that
// is not the command's fixed summary (dataset scans, the Python package).
#ifndef QUORBIN_RECORD_FIELDS_H
#define QUORBIN_RECORD_FIELDS_H

#include <string>
#include <vector>

namespace QX {

class Tarvex;

enum class FieldKind { Text, Real, Integer };

struct FieldInfo {
    const char* key;        // the name in every table, with its unit: "wavelength_A"
    const char* attribute;  // short name, shared by the two halves of a pair: "beam_center"
    const char* unit;       // "mm", "A", "deg", "s", "px" or "" for none
    FieldKind kind;
    int component;          // -1 for a single value, 0 / 1 for x / y of a pair
};

struct FieldValue {
    const FieldInfo* info;
    std::string text;       // Text fields
    double real = 0;        // Real fields: the record's float as its shortest decimal
    long long integer = 0;  // Integer fields
};

// The sixteen fields in the order of the summary lines, then the reader's
// warning (its message when the record's warning is set, else empty).
const std::vector<FieldInfo>& recordFieldInfo();

// The record's values of those fields, same order.
std::vector<FieldValue> recordFields(const Tarvex& record);

// A float widened to double through its shortest decimal form, so that 0.1f
// becomes 0.1 rather than 0.10000000149011612.
double widenFloat(float value);

}  // namespace QX

#endif
