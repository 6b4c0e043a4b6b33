// The .emi beside a SER series is a binary container of the acquisition
// program; the microscope's values sit in it as an XML fragment
// (<ObjectInfo>...</ObjectInfo>). Only a handful of elements are wanted, so
// they are found by their tags rather than by parsing the container.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "FileIO.h"
#include "ser.h"

namespace QX {

namespace {

// Larger .emi files hold more than one acquisition's pictures; the values
// are in the first megabytes.
const size_t kMaxEmiBytes = size_t(32) << 20;

std::string trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// The text of the first <tag>...</tag> at or after from, up to limit;
// false when there is none.
bool elementText(const std::string& xml, const std::string& tag, size_t from, size_t limit, std::string& text)
{
    const std::string open = "<" + tag + ">";
    const size_t start = xml.find(open, from);
    if (start == std::string::npos || start >= limit)
        return false;
    const size_t end = xml.find("</" + tag + ">", start + open.size());
    if (end == std::string::npos || end > limit)
        return false;
    text = trim(xml.substr(start + open.size(), end - start - open.size()));
    return true;
}

bool parseNumber(const std::string& text, double& value)
{
    double v;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, v);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    value = v;
    return true;
}

// A labelled value of the description: <Data><Label>label</Label>
// <Value>v</Value><Unit>u</Unit></Data>.
bool labelledValue(const std::string& xml, const std::string& label, std::string& value, std::string& unit)
{
    const size_t at = xml.find("<Label>" + label + "</Label>");
    if (at == std::string::npos)
        return false;
    const size_t end = xml.find("</Data>", at);
    const size_t limit = end == std::string::npos ? xml.size() : end;
    if (!elementText(xml, "Value", at, limit, value))
        return false;
    if (!elementText(xml, "Unit", at, limit, unit))
        unit.clear();
    return true;
}

double metresPer(const std::string& unit)
{
    if (unit == "m")
        return 1;
    if (unit == "cm")
        return 1e-2;
    if (unit == "mm")
        return 1e-3;
    return 0;
}

}  // namespace

std::string emiPathFor(const std::string& serPath)
{
    std::string stem = serPath;
    const size_t dot = stem.rfind('.');
    const size_t slash = stem.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        stem.erase(dot);
    const size_t underscore = stem.rfind('_');
    if (underscore != std::string::npos && (slash == std::string::npos || underscore > slash) &&
        underscore + 1 < stem.size() &&
        std::all_of(stem.begin() + static_cast<long>(underscore) + 1, stem.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        stem.erase(underscore);
    return stem + ".emi";
}

void parseEmi(const std::string& text, EmiValues& values)
{
    const size_t begin = text.find("<ObjectInfo>");
    if (begin == std::string::npos)
        return;
    const size_t end = text.find("</ObjectInfo>", begin);
    const std::string xml = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);

    std::string s, unit;
    double v;
    if (elementText(xml, "AcceleratingVoltage", 0, xml.size(), s) && parseNumber(s, v) && v > 0)
        values.acceleratingVolts = v;
    if (labelledValue(xml, "Camera length", s, unit) && parseNumber(s, v) && v > 0 && metresPer(unit) > 0)
        values.cameraLengthMetres = v * metresPer(unit);
    if (elementText(xml, "Binning", 0, xml.size(), s) && parseNumber(s, v) && v >= 1 && v <= 1024 &&
        v == static_cast<int>(v))
        values.binning = static_cast<int>(v);
    if (elementText(xml, "AcquireDate", 0, xml.size(), s) && !s.empty() && s.size() < 100)
        values.acquireDate = s;
}

bool readEmi(const std::string& path, EmiValues& values)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxEmiBytes), '\0');
    text.resize(readFully(fd.get(), &text[0], text.size()));
    parseEmi(text, values);
    return true;
}

}  // namespace QX
