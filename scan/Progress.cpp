/*
 * Draws one progress line on a terminal and erases it again. update redraws at most once per tenth
 * of a second and records that a line is on screen, so clear erases only when something was drawn;
 * text builds the line from the counts and the elapsed seconds.
 */
#include "Progress.h"

#include <cmath>

namespace scan {

namespace {

// Rounded to whole seconds, shown as m:ss under an hour and h:mm:ss from then on: 75.4 gives
// "1:15" and 3725 gives "1:02:05".
std::string duration(double seconds)
{
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

// lastDraw_ starts a second in the past, so the first update draws at once.
Progress::Progress(FILE* terminal, bool enabled, size_t total)
    : terminal_(terminal), enabled_(enabled), total_(total), start_(Clock::now()),
      lastDraw_(start_ - std::chrono::seconds(1))
{
}

std::string Progress::text(size_t done, size_t total, double seconds)
{
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " files";
    if (seconds > 0 && done > 0) {
        const double rate = done / seconds;
        char buffer[64];
        snprintf(buffer, sizeof(buffer), "  %.1f files/s", rate);
        line += buffer;
        line += "  ETA " + duration((total - done) / rate);
    }
    return line;
}

void Progress::update(size_t done)
{
    if (!enabled_)
        return;
    const Clock::time_point now = Clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Carriage return and erase-to-end: the line is rewritten in place.
    fprintf(terminal_, "\r%s\033[K", text(done, total_, seconds).c_str());
    fflush(terminal_);
    shown_ = true;
}

void Progress::clear()
{
    if (!enabled_ || !shown_)
        return;
    fputs("\r\033[K", terminal_);
    fflush(terminal_);
    shown_ = false;
}

}  // namespace scan
