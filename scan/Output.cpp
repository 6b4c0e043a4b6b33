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

namespace {

std::vector<std::string> headerNames(const Columns& columns)
{
    std::vector<std::string> names{"path"};
    for (const QX::FieldInfo& info : QX::recordFieldInfo())
        names.push_back(info.key);
    if (columns.gain)
        names.push_back("gain");
    if (columns.thumbnail)
        names.push_back("thumbnail");
    names.push_back("error");
    return names;
}

// The record as the cells of one text row, in the order of headerNames.
std::vector<std::string> rowCells(const ScanRecord& record, const Columns& columns)
{
    std::vector<std::string> cells{record.path};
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
    if (columns.gain)
        cells.push_back(record.hasGain ? realText(record.gain) : "");
    if (columns.thumbnail)
        cells.push_back(record.thumbnail);
    cells.push_back(record.error);
    return cells;
}

class CsvWriter : public RecordWriter {
public:
    CsvWriter(const Columns& columns, FILE* out) : columns_(columns), out_(out) { row(headerNames(columns_)); }
    void write(const ScanRecord& record) override { row(rowCells(record, columns_)); }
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

class JsonLinesWriter : public RecordWriter {
public:
    JsonLinesWriter(const Columns& columns, FILE* out) : columns_(columns), out_(out) {}
    void write(const ScanRecord& record) override
    {
        nlohmann::ordered_json j;
        j["path"] = record.path;
        for (const QX::FieldValue& v : record.fields) {
            switch (v.info->kind) {
            case QX::FieldKind::Text: j[v.info->key] = v.text; break;
            case QX::FieldKind::Real: j[v.info->key] = v.real; break;
            case QX::FieldKind::Integer: j[v.info->key] = v.integer; break;
            }
        }
        if (record.hasGain)
            j["gain"] = record.gain;
        if (!record.thumbnail.empty())
            j["thumbnail"] = record.thumbnail;
        if (record.status == ScanRecord::Status::Failed)
            j["error"] = record.error;
        // Invalid UTF-8 in a header text is replaced rather than aborting the scan.
        const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        fwrite(line.data(), 1, line.size(), out_);
    }
    void finish() override { fflush(out_); }

private:
    Columns columns_;
    FILE* out_;
};

// Column widths come from the first rows (held back until there are enough
// of them, or for a second at most), so that the table streams with bounded
// memory; a longer value further down widens only its own row.
class TableWriter : public RecordWriter {
public:
    TableWriter(const Columns& columns, FILE* out) : columns_(columns), out_(out)
    {
        const std::vector<std::string> names = headerNames(columns_);
        widths_.assign(names.size(), 0);
        pending_.push_back(names);
    }
    void write(const ScanRecord& record) override
    {
        std::vector<std::string> cells = rowCells(record, columns_);
        if (fixed_) {
            row(cells);
            return;
        }
        if (pending_.size() == 1)
            firstRow_ = std::chrono::steady_clock::now();
        pending_.push_back(std::move(cells));
        if (pending_.size() > kSampleRows || std::chrono::steady_clock::now() - firstRow_ > std::chrono::seconds(1))
            flushPending();
    }
    void finish() override
    {
        flushPending();
        fflush(out_);
    }

private:
    static constexpr size_t kSampleRows = 64;

    void flushPending()
    {
        if (fixed_)
            return;
        for (const auto& cells : pending_)
            for (size_t i = 0; i < cells.size(); ++i)
                widths_[i] = std::max(widths_[i], cells[i].size());
        fixed_ = true;
        for (const auto& cells : pending_)
            row(cells);
        pending_.clear();
    }
    void row(const std::vector<std::string>& cells)
    {
        // The error column is last and left unpadded.
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i)
                line += "  ";
            line += cells[i];
            if (i + 1 < cells.size() && cells[i].size() < widths_[i])
                line.append(widths_[i] - cells[i].size(), ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
        fwrite(line.data(), 1, line.size(), out_);
    }

    Columns columns_;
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
