// Loads one image in full and prints the high-water mark of the resident set
// before and after the load and the resident set after it (all kB), so the
// growth a reader causes can be told from what it keeps (the frame).
#include <cstdio>
#include <cstring>
#include <memory>

#include "Tarvex.h"

namespace {

long statusKb(const char* key)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0 && line[n] == ':') {
            sscanf(line + n + 1, "%ld", &kb);
            break;
        }
    fclose(f);
    return kb;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s image\n", argv[0]);
        return 2;
    }
    const long before = statusKb("VmHWM");
    auto record = std::make_unique<QX::Tarvex>();
    record->load(argv[1]);
    const long after = statusKb("VmHWM");
    const long kept = statusKb("VmRSS");
    printf("%ld %ld %ld\n", before, after, kept);
    return 0;
}
