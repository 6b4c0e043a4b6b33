// CPU time of this process, shared by the in-process timing programs so that
// their CPU figures are measured the same way and stay comparable.
#pragma once

#include <sys/resource.h>

inline double cpuMs()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
