// Where the library's messages for a person go. The command keeps them on
// standard output, where its users and their scripts expect them; a host such
// as the Python module or the dataset scanner sends the codecs' diagnostics to
// standard error (or drops them) and carries a failure's message in the
// exception alone.
#ifndef QUORBIN_CONSOLE_H
#define QUORBIN_CONSOLE_H

namespace QX {

enum class ConsoleMode {
    Stdout,  // diagnostics and the exception's announcement on standard output
    Stderr,  // diagnostics on standard error, exceptions not announced
    Silent   // nothing printed
};

// Process-wide; set it once before loading from several threads.
void setConsoleMode(ConsoleMode mode);
ConsoleMode consoleMode();

// printf to the stream chosen by the mode (nothing when silent).
int consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace QX

#endif
