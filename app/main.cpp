// quorbin: prints the header summary of one detector image, and with -gain a
// gain estimate computed from its pixels.
#include "Tarvex.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// Exit status for every exception caught in main, so a failed load (2) can be told from a usage
// error (-1) and from a normal run.
const int kLoadFailed = 2;

void printUsage()
{
    printf("Usage is  'quorbin [-gain] <filename>' \n");
}

void printHeader(char* filename, bool withGain)
{
    auto record = std::make_unique<QX::Tarvex>();
    // gain() works on the pixels, so the -gain run loads the whole image; a plain run reads only
    // the header.
    if (withGain)
        record->load(filename);
    else
        record->loadHeader(filename);

    printf("Image type : %s\n", record->getFormat());
    printf("Collection date : %s\n", record->getDate());
    printf("Exposure time : %f s\n", record->getExposureTime());
    printf("Detector S/N : %s\n", record->getSerialNo());
    printf("Wavelength : %f Ang\n", record->getWavelength());
    printf("Beam center : (%f mm,%f mm)\n", record->getBeamX(), record->getBeamY());
    printf("Distance to detector : %f mm\n", record->getDistance());
    printf("Image Size : (%d px, %d px)\n", record->getWidth(), record->getHeight());
    printf("Pixel Size : (%f mm, %f mm)\n", record->getPixelX(), record->getPixelY());
    printf("Oscillation (%s) : %f -> %f deg\n", record->getOscAxis(), record->getOscStart(),
           record->getOscEnd());
    printf("Two Theta value: %f deg\n", record->getTwoTheta());
    if (withGain)
        printf("Estimation of gain: %f\n", record->gain());
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit statuses: 0 after a plain header print, 1 after a -gain print, -1 (seen as 255 by a
    // POSIX shell) for a wrong argument count or an unknown keyword, and 2 for any caught
    // exception.
    try {
        if (argc == 2) {
            printHeader(argv[1], false);
            return 0;
        }
        if (argc == 3) {
            // The keyword is matched exactly and only as the first argument, so "quorbin file.img
            // -gain" ends at "Unknown keyword!".
            if (strcmp(argv[1], "-gain") == 0) {
                printHeader(argv[2], true);
                return 1;
            }
            printf("Unknown keyword!\n\n");
            printUsage();
            return -1;
        }
        printf("Wrong Number of arguments!\n\n");
        printUsage();
        return -1;
    } catch (QX::TarvexException&) {
        // The exception announced its message when it was raised.
        fflush(stdout);
        return kLoadFailed;
    } catch (const std::exception& e) {
        printf("Exception: %s \n", e.what());
        fflush(stdout);
        return kLoadFailed;
    } catch (const char* text) {
        printf("Exception: %s \n", text);
        fflush(stdout);
        return kLoadFailed;
    }
}
