// A program outside the project that reads one image through the installed library.
#include <cstdio>
#include <cstring>

#include "QuorbinVersion.h"
#include "Tarvex.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    if (std::strcmp(QUORBIN_VERSION, PACKAGE_VERSION) != 0) {
        printf("header version %s, package version %s\n", QUORBIN_VERSION, PACKAGE_VERSION);
        return 3;
    }
    try {
        QX::Tarvex image;
        image.load(argv[1]);
        printf("%s %d x %d\n", image.getFormat(), image.getWidth(), image.getHeight());
    } catch (QX::TarvexException&) {
        return 1;
    }
    return 0;
}
