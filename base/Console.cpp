/*
 * Keeps one process-wide atomic mode and routes printf-style output by it: nothing when Silent,
 * standard output for Stdout, standard error otherwise.
 */
#include "Console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace QX {

namespace {
std::atomic<ConsoleMode> gMode{ConsoleMode::Stdout};
}

void setConsoleMode(ConsoleMode mode) { gMode.store(mode); }

ConsoleMode consoleMode() { return gMode.load(); }

int consolePrintf(const char* format, ...)
{
    ConsoleMode mode = gMode.load();
    if (mode == ConsoleMode::Silent)
        return 0;
    va_list args;
    va_start(args, format);
    int n = vfprintf(mode == ConsoleMode::Stdout ? stdout : stderr, format, args);
    va_end(args);
    return n;
}

}  // namespace QX
