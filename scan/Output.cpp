#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

namespace scan {

std::string realText(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

size_t textWidth(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string tableCell(const std::string& text, size_t width, bool path)
{
    // A line break or an escape sequence from a header would break the
    // table, or the terminal.
    std::string clean = text;
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    const size_t have = textWidth(clean);
    if (have <= width)
        return clean;
    if (width == 0)
        return "";
    const std::string ellipsis = "\u2026";
    // Byte offset of the start of code point `index`.
    auto offsetOf = [&](size_t index) {
        size_t seen = 0;
        for (size_t i = 0; i < clean.size(); ++i)
            if ((static_cast<unsigned char>(clean[i]) & 0xC0) != 0x80 && seen++ == index)
                return i;
        return clean.size();
    };
    if (!path)
        return clean.substr(0, offsetOf(width - 1)) + ellipsis;
    // The end, where the frame numbers are, gets the larger share.
    const size_t head = (width - 1) / 3;
    const size_t tail = width - 1 - head;
    return clean.substr(0, offsetOf(head)) + ellipsis + clean.substr(offsetOf(have - tail));
}

namespace {

enum class CellKind { Path, Text, Number };

struct ColumnInfo {
    std::string name;
    CellKind kind;
};

std::vector<ColumnInfo> columnInfo(const Columns& columns)
{
    std::vector<ColumnInfo> out{{"path", CellKind::Path}};
    if (columns.frame)
        out.push_back({"frame", CellKind::Number});
    for (const QX::FieldInfo& info : QX::recordFieldInfo())
        out.push_back({info.key, info.kind == QX::FieldKind::Text ? CellKind::Text : CellKind::Number});
    out.push_back({"frames", CellKind::Number});
    if (columns.gain)
        out.push_back({"gain", CellKind::Number});
    if (columns.thumbnail)
        out.push_back({"thumbnail", CellKind::Path});
    out.push_back({"error", CellKind::Text});
    return out;
}

// The record as the cells of one text row, in the order of columnInfo; an
// absent value is an empty cell.
std::vector<std::string> rowCells(const ScanRecord& record, const Columns& columns, const std::string& path)
{
    std::vector<std::string> cells{path};
    if (columns.frame)
        cells.push_back(record.frame >= 0 ? std::to_string(record.frame) : "");
    const size_t fieldCount = QX::recordFieldInfo().size();
    if (record.fields.size() == fieldCount) {
        for (const QX::FieldValue& v : record.fields) {
            switch (v.info->kind) {
            case QX::FieldKind::Text: cells.push_back(v.text); break;
            case QX::FieldKind::Real: cells.push_back(realText(v.real)); break;
            case QX::FieldKind::Integer: cells.push_back(std::to_string(v.integer)); break;
            }
        }
    } else {
        cells.resize(cells.size() + fieldCount);
    }
    cells.push_back(record.frames > 0 ? std::to_string(record.frames) : "");
    if (columns.gain)
        cells.push_back(record.hasGain ? realText(record.gain) : "");
    if (columns.thumbnail)
        cells.push_back(record.thumbnail);
    cells.push_back(record.error);
    return cells;
}

class CsvWriter : public RecordWriter {
public:
    CsvWriter(const Columns& columns, FILE* out) : columns_(columns), out_(out)
    {
        std::vector<std::string> names;
        for (const ColumnInfo& c : columnInfo(columns_))
            names.push_back(c.name);
        row(names);
    }
    void write(const ScanRecord& record) override { row(rowCells(record, columns_, record.path)); }
    void finish() override { fflush(out_); }

private:
    void row(const std::vector<std::string>& cells)
    {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i)
                line += ',';
            line += csvField(cells[i]);
        }
        line += "\r\n";
        fwrite(line.data(), 1, line.size(), out_);
    }
    Columns columns_;
    FILE* out_;
};

// Every record has every key, null where it has no value, so that each line
// reads into the same columns (a table of the records is that of the Python
// catalogue).
class JsonLinesWriter : public RecordWriter {
public:
    JsonLinesWriter(const Columns& columns, FILE* out) : columns_(columns), out_(out) {}
    void write(const ScanRecord& record) override
    {
        using json = nlohmann::ordered_json;
        json j;
        j["path"] = record.path;
        if (columns_.frame)
            j["frame"] = record.frame >= 0 ? json(record.frame) : json(nullptr);
        const std::vector<QX::FieldInfo>& infos = QX::recordFieldInfo();
        if (record.fields.size() == infos.size()) {
            for (const QX::FieldValue& v : record.fields) {
                switch (v.info->kind) {
                case QX::FieldKind::Text: j[v.info->key] = v.text; break;
                case QX::FieldKind::Real: j[v.info->key] = v.real; break;
                case QX::FieldKind::Integer: j[v.info->key] = v.integer; break;
                }
            }
        } else {
            for (const QX::FieldInfo& info : infos)
                j[info.key] = nullptr;
        }
        j["frames"] = record.frames > 0 ? json(record.frames) : json(nullptr);
        if (columns_.gain)
            j["gain"] = record.hasGain ? json(record.gain) : json(nullptr);
        if (columns_.thumbnail)
            j["thumbnail"] = record.thumbnail.empty() ? json(nullptr) : json(record.thumbnail);
        j["error"] = record.status == ScanRecord::Status::Failed ? json(record.error) : json(nullptr);
        // Invalid UTF-8 in a header text is replaced rather than aborting the scan.
        const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        fwrite(line.data(), 1, line.size(), out_);
    }
    void finish() override { fflush(out_); }

private:
    Columns columns_;
    FILE* out_;
};

// A column name in lines of at most `width` characters, broken after its
// underscores ("beam_center_x_mm" in 9: "beam_", "center_x_", "mm").
std::vector<std::string> wrapName(const std::string& name, size_t width)
{
    std::vector<std::string> pieces;
    for (size_t start = 0; start < name.size();) {
        const size_t underscore = name.find('_', start);
        const size_t end = underscore == std::string::npos ? name.size() : underscore + 1;
        pieces.push_back(name.substr(start, end - start));
        start = end;
    }
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
        if (!lines.empty() && lines.back().size() + piece.size() <= width)
            lines.back() += piece;
        else
            lines.push_back(piece);
    }
    return lines;
}

// The longest piece of a name between underscores: the narrowest its column can be.
size_t narrowestName(const std::string& name)
{
    size_t widest = 0;
    for (const std::string& line : wrapName(name, 0))
        widest = std::max(widest, line.size());
    return widest;
}

// Column widths come from the first rows (held back until there are enough
// of them, or for a second at most), so that the table streams with bounded
// memory. A column is as wide as its content, its name wrapping onto more
// header lines where the name is the wider; text longer than a column further
// down is cut to it, a longer number widens only its own row.
class TableWriter : public RecordWriter {
public:
    TableWriter(const Columns& columns, FILE* out) : columns_(columns), info_(columnInfo(columns)), out_(out)
    {
        widths_.assign(info_.size(), 0);
    }
    void write(const ScanRecord& record) override
    {
        std::vector<std::string> cells =
            rowCells(record, columns_, record.shownPath.empty() ? record.path : record.shownPath);
        if (fixed_) {
            row(cells);
            return;
        }
        if (pending_.empty())
            firstRow_ = std::chrono::steady_clock::now();
        pending_.push_back(std::move(cells));
        if (pending_.size() >= kSampleRows || std::chrono::steady_clock::now() - firstRow_ > std::chrono::seconds(1))
            flushPending();
    }
    void finish() override
    {
        flushPending();
        fflush(out_);
    }

private:
    static constexpr size_t kSampleRows = 64;
    // Widest text shown; the message of the last column may run longer,
    // nothing follows it.
    static constexpr size_t kPathWidth = 40;
    static constexpr size_t kTextWidth = 32;
    static constexpr size_t kLastTextWidth = 72;

    size_t limit(size_t column) const
    {
        switch (info_[column].kind) {
        case CellKind::Path: return kPathWidth;
        case CellKind::Text: return column + 1 == info_.size() ? kLastTextWidth : kTextWidth;
        case CellKind::Number: break;
        }
        return std::string::npos;
    }

    void flushPending()
    {
        if (fixed_)
            return;
        for (const auto& cells : pending_)
            for (size_t i = 0; i < cells.size(); ++i)
                widths_[i] = std::max(widths_[i], std::min(textWidth(cells[i]), limit(i)));
        std::vector<std::vector<std::string>> names;
        size_t lines = 0;
        for (size_t i = 0; i < info_.size(); ++i) {
            widths_[i] = std::max(widths_[i], narrowestName(info_[i].name));
            names.push_back(wrapName(info_[i].name, widths_[i]));
            lines = std::max(lines, names.back().size());
        }
        for (size_t line = 0; line < lines; ++line) {
            std::vector<std::string> cells;
            for (const auto& name : names)
                cells.push_back(line < name.size() ? name[line] : "");
            row(cells);
        }
        fixed_ = true;
        for (const auto& cells : pending_)
            row(cells);
        pending_.clear();
    }
    void row(const std::vector<std::string>& cells)
    {
        // The last column (the error) is left unpadded.
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i)
                line += "  ";
            const bool last = i + 1 == cells.size();
            std::string cell = cells[i];
            if (info_[i].kind != CellKind::Number)
                cell = tableCell(cell, last ? limit(i) : widths_[i], info_[i].kind == CellKind::Path);
            const size_t width = textWidth(cell);
            line += cell;
            if (!last && width < widths_[i])
                line.append(widths_[i] - width, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
        fwrite(line.data(), 1, line.size(), out_);
    }

    Columns columns_;
    std::vector<ColumnInfo> info_;
    FILE* out_;
    std::vector<size_t> widths_;
    std::vector<std::vector<std::string>> pending_;
    std::chrono::steady_clock::time_point firstRow_;
    bool fixed_ = false;
};

}  // namespace

std::unique_ptr<RecordWriter> makeWriter(OutputFormat format, const Columns& columns, FILE* out)
{
    switch (format) {
    case OutputFormat::Csv: return std::make_unique<CsvWriter>(columns, out);
    case OutputFormat::Table: return std::make_unique<TableWriter>(columns, out);
    case OutputFormat::JsonLines: break;
    }
    return std::make_unique<JsonLinesWriter>(columns, out);
}

}  // namespace scan
