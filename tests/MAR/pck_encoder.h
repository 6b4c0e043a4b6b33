// A small encoder of the packed pixel stream, for round trips in the tests:
// the same predictor as the decoder, with the block sizes chosen by the test
// and the narrowest difference width that holds each block.
#ifndef TEST_PCK_ENCODER_H
#define TEST_PCK_ENCODER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcktest {

// Bits least significant first, as the decoder takes them.
class BitWriter {
public:
    void put(uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            if ((value >> i) & 1u)
                current_ |= static_cast<unsigned char>(1u << used_);
            if (++used_ == 8)
                flush();
        }
    }
    std::string finish()
    {
        if (used_ > 0)
            flush();
        return bytes_;
    }

private:
    void flush()
    {
        bytes_.push_back(static_cast<char>(current_));
        current_ = 0;
        used_ = 0;
    }
    std::string bytes_;
    unsigned char current_ = 0;
    int used_ = 0;
};

inline std::string idLine(int x, int y)
{
    char line[64];
    snprintf(line, sizeof(line), "KORB packed image, X: %04d, Y: %04d\n", x, y);
    return line;
}

// Prediction of pixel p from the values already coded; 16-bit cells read their
// neighbours back as signed 16-bit numbers.
inline int32_t predict(const std::vector<int32_t>& v, long p, int x, bool sixteen)
{
    // With x = 1 the decoder reads the cell being decoded, which is still zero.
    auto cell = [&](long i) -> int32_t { return i >= p ? 0 : sixteen ? static_cast<int16_t>(v[i]) : v[i]; };
    if (p == 0)
        return 0;
    if (p <= x)
        return cell(p - 1);
    uint32_t sum = static_cast<uint32_t>(cell(p - 1)) + static_cast<uint32_t>(cell(p - x + 1)) +
                   static_cast<uint32_t>(cell(p - x)) + static_cast<uint32_t>(cell(p - x - 1)) + 2u;
    return static_cast<int32_t>(sum) / 4;
}

inline bool fits(int32_t d, int width)
{
    if (width == 0)
        return d == 0;
    if (width == 32)
        return true;
    const int64_t lo = -(int64_t(1) << (width - 1)), hi = (int64_t(1) << (width - 1)) - 1;
    return d >= lo && d <= hi;
}

// The packed bits of values (row length x); block sizes cycle through exps
// (each 0..7). For 16-bit cells the values are taken modulo 2^16. The width
// code chosen for each block is appended to codes when given.
inline std::string encode(const std::vector<int32_t>& values, int x, bool sixteen,
                          const std::vector<int>& exps = {3}, std::vector<int>* codes = nullptr)
{
    static const int widths[8] = {0, 4, 5, 6, 7, 8, 16, 32};
    std::vector<int32_t> v(values);
    if (sixteen)
        for (int32_t& e : v)
            e = static_cast<int16_t>(static_cast<uint16_t>(e));
    std::vector<int32_t> diffs(v.size());
    for (size_t p = 0; p < v.size(); ++p) {
        uint32_t d = static_cast<uint32_t>(v[p]) - static_cast<uint32_t>(predict(v, static_cast<long>(p), x, sixteen));
        diffs[p] = sixteen ? static_cast<int16_t>(static_cast<uint16_t>(d)) : static_cast<int32_t>(d);
    }
    BitWriter out;
    size_t p = 0;
    for (size_t b = 0; p < v.size(); ++b) {
        const int e = exps[b % exps.size()];
        const size_t count = size_t(1) << e;
        int code = 0;
        for (; code < 7; ++code) {
            bool ok = true;
            for (size_t i = p; i < p + count && i < v.size(); ++i)
                ok = ok && fits(diffs[i], widths[code]);
            if (ok)
                break;
        }
        if (codes)
            codes->push_back(code);
        out.put(static_cast<uint32_t>(e), 3);
        out.put(static_cast<uint32_t>(code), 3);
        for (size_t i = p; i < p + count; ++i)  // past the end: zero padding
            out.put(i < v.size() ? static_cast<uint32_t>(diffs[i]) : 0u, widths[code]);
        p += count;
    }
    return out.finish();
}

}  // namespace pcktest

#endif
