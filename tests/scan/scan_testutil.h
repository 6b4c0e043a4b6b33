// Running quorbin-scan from the tests, and reading back what it wrote.
#ifndef TEST_SCAN_TESTUTIL_H
#define TEST_SCAN_TESTUTIL_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

namespace scantest {

// Runs the built command; standard output and error go to files.
inline qtest::RunResult runScan(const std::vector<std::string>& args)
{
    // Numbers each call's capture files, so within one test process a run never reads back an
    // earlier run's output.
    static int counter = 0;
    const std::string outPath = qtest::scratchDir() + "/scan" + std::to_string(++counter) + ".out";
    const std::string errPath = outPath + ".err";
    // The child points its standard output and error at the files and replaces itself with the
    // command. If either step fails, _exit with 127 ends the child without running the test
    // process's exit handlers or flushing its copied stdio buffers.
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr))
            _exit(127);
        // execv wants non-const char pointers; the strings stay alive in args until the exec.
        std::vector<char*> argv{const_cast<char*>(QUORBIN_SCAN_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUORBIN_SCAN_EXE, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal gives status -1.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, qtest::slurp(outPath), qtest::slurp(errPath)};
}

inline std::string makeDir(const std::string& relative)
{
    const std::string path = qtest::scratchDir() + "/" + relative;
    std::string partial;
    // Creates each prefix of the path that ends before a '/', then the whole path, ignoring mkdir
    // errors such as an existing folder. Starting the search at 1 skips a leading '/'. For
    // scratch/order/a/z, the folders scratch, scratch/order and scratch/order/a are made before z.
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
    return path;
}

// RFC 4180 records: fields separated by commas, records by CRLF, quoted
// fields may hold commas, doubled quotes and line breaks.
inline std::vector<std::vector<std::string>> parseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // quoted tracks being inside quotes. any marks that the current record has begun, so a last
    // record without CRLF is caught even when it is only an empty quoted field.
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote, and commas and line breaks are
            // kept as text: the quoted text "a,""b""" gives a,"b".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            ++i;
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    if (any || !field.empty() || !row.empty())
        throw std::runtime_error("CSV text does not end with CRLF");
    return rows;
}

struct DecodedPng {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes per pixel
    // Pixel (x, y) starts at byte 3 * (y * width + x), computed in size_t; there is no bounds
    // check.
    const unsigned char* at(int x, int y) const { return &rgb[3 * (static_cast<size_t>(y) * width + x)]; }
};

// Decodes an 8-bit RGB PNG; width 0 when the file is not one.
inline DecodedPng readPng(const std::string& path)
{
    DecodedPng out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    // Setting the format after the header is read makes libpng convert the image to 8-bit RGB.
    // PNG_IMAGE_SIZE then gives the buffer size for that format, and stride 0 means tightly packed
    // rows.
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return out;
    }
    // Width and height are set only after a full decode, so width 0 tells callers the read failed.
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

}  // namespace scantest

#endif
