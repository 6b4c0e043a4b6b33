// The record-to-fields mapping.
#include "RecordFields.h"

#include "Tarvex.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace QX {

namespace {

// The row order is the index order recordFields writes by: values[i] is filled from the record for
// row i, so adding or moving a row here needs the same change there, and the warning row stays
// last at index 16.
const std::vector<FieldInfo> kFields = {
    {"format", "format", "", FieldKind::Text, -1},
    {"date", "date", "", FieldKind::Text, -1},
    {"exposure_time_s", "exposure_time", "s", FieldKind::Real, -1},
    {"serial_number", "serial_number", "", FieldKind::Text, -1},
    {"wavelength_A", "wavelength", "A", FieldKind::Real, -1},
    {"beam_center_x_mm", "beam_center", "mm", FieldKind::Real, 0},
    {"beam_center_y_mm", "beam_center", "mm", FieldKind::Real, 1},
    {"distance_mm", "distance", "mm", FieldKind::Real, -1},
    {"width_px", "size", "px", FieldKind::Integer, 0},
    {"height_px", "size", "px", FieldKind::Integer, 1},
    {"pixel_size_x_mm", "pixel_size", "mm", FieldKind::Real, 0},
    {"pixel_size_y_mm", "pixel_size", "mm", FieldKind::Real, 1},
    {"osc_axis", "osc_axis", "", FieldKind::Text, -1},
    {"osc_start_deg", "osc_start", "deg", FieldKind::Real, -1},
    {"osc_end_deg", "osc_end", "deg", FieldKind::Real, -1},
    {"two_theta_deg", "two_theta", "deg", FieldKind::Real, -1},
    // Not a summary line: what a reader assumed to fill the fields, or empty.
    {"warning", "warning", "", FieldKind::Text, -1},
};

}  // namespace

double widenFloat(float value)
{
    // NaN and infinities skip the text round trip; the cast keeps them as they are.
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char text[64];
    // Without a precision, to_chars writes the shortest decimal that reads back as the same float,
    // so 0.1f gives "0.1". One byte is held back for the terminator.
    auto result = std::to_chars(text, text + sizeof(text) - 1, value);
    *result.ptr = '\0';
    // Parsing that text as a double gives the double nearest the decimal, 0.1, instead of the
    // float's exact binary value.
    return std::strtod(text, nullptr);
}

const std::vector<FieldInfo>& recordFieldInfo() { return kFields; }

std::vector<FieldValue> recordFields(const Tarvex& r)
{
    // Each value points at its table row before filling, so a caller reads kind, unit and
    // component from it; the members of other kinds keep their defaults, "" or 0.
    std::vector<FieldValue> values(kFields.size());
    for (size_t i = 0; i < kFields.size(); ++i)
        values[i].info = &kFields[i];
    values[0].text = r.getFormat();
    values[1].text = r.getDate();
    values[2].real = widenFloat(r.getExposureTime());
    values[3].text = r.getSerialNo();
    values[4].real = widenFloat(r.getWavelength());
    values[5].real = widenFloat(r.getBeamX());
    values[6].real = widenFloat(r.getBeamY());
    values[7].real = widenFloat(r.getDistance());
    values[8].integer = r.getWidth();
    values[9].integer = r.getHeight();
    values[10].real = widenFloat(r.getPixelX());
    values[11].real = widenFloat(r.getPixelY());
    values[12].text = r.getOscAxis();
    values[13].real = widenFloat(r.getOscStart());
    values[14].real = widenFloat(r.getOscEnd());
    values[15].real = widenFloat(r.getTwoTheta());
    // The record's message is taken only when its warning is set; otherwise the warning text stays
    // empty.
    if (r.getWarning())
        values[16].text = r.getMessage();
    return values;
}

}  // namespace QX
