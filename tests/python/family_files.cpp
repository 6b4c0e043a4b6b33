// Writes a whole and a cut file of every family whose pixels quorbin decodes
// itself into a folder, for the Python tests; one line per family:
// family, whole file, cut file, whole length, cut length, 1 when the header
// states a length, that length (tab-separated).
#include <cstdio>
#include <string>

#include "family_files.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: quorbin_family_files DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const qtest::FamilyFile& f : qtest::familyFiles()) {
        const std::string whole = dir + "/whole_" + f.name;
        const std::string cut = dir + "/short_" + f.name;
        for (const auto& file : {std::make_pair(whole, f.bytes.size()), std::make_pair(cut, f.cutLength())}) {
            FILE* out = fopen(file.first.c_str(), "wb");
            if (!out || fwrite(f.bytes.data(), 1, file.second, out) != file.second || fclose(out) != 0)
                return 1;
        }
        printf("%s\t%s\t%s\t%zu\t%zu\t%d\t%zu\n", f.family.c_str(), whole.c_str(), cut.c_str(), f.bytes.size(),
               f.cutLength(), f.statesLength ? 1 : 0, f.announced());
    }
    return 0;
}
