// The table of per-format benchmark inputs shared by the in-process and the
// whole-process benchmarks.
#ifndef QUORBIN_BENCH_FORMATS_H
#define QUORBIN_BENCH_FORMATS_H

#include <functional>
#include <string>
#include <vector>

#include "bench_inputs.h"

namespace qbench {

struct FormatCase {
    std::string name;
    std::function<Input()> make;
};

const std::vector<FormatCase>& formatCases();

}  // namespace qbench

#endif
