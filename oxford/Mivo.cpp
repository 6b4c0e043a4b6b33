// Oxford Diffraction Sapphire image module.
#include "Mivo.h"
#include "Console.h"
#include "mivo_shared.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using Mivo::FileCloser;
using Mivo::SectionSizes;
using Mivo::kSectionsVer2;
using Mivo::kSectionsVer3;

namespace {

// Text laid into the ASCII header by ploadiformatsheaderdefault; the positions set there index
// into it. For example, line three starts at 43, so the NX value begins at 46 after "NX=", and the
// compression word " NO" sits at 30 to 32.
const char kDefaultAsciiHeader[] =
    "OD SAPPHIRE  X.X\r\n"
    "COMPRESSION= NO(100.0%)\r\n"
    "NX=XXXX NY=XXXX OI=XXXXXXX OL=XXXXXXX \r\n"
    "NHEADER=XXXXXXX NG=XXXXXXX NS=XXXXXXX NK=XXXXXXX NS=XXXXXXX NH=XXXXXXX\r\n"
    "NSUPPLEMENT=XXXXXXX\r\n"
    "TIME=Sun Nov 09 00:00:00 1989";

const double kDegPerRad = 57.295779507462534;

// Decimal number in `width` characters from `pos` (leading blanks allowed);
// anything that is not a number reads as 0.
long asciiField(const iformats_header_tag* header, int pos, int width)
{
    // The buffer holds at most 15 characters plus the terminator; callers pass widths of 4 or 7.
    char text[16];
    memcpy(text, header->cimageasciiheader + pos, static_cast<size_t>(width));
    text[width] = '\0';
    // strtol skips leading blanks and stops at the first non-digit, so "   1024" reads 1024 and
    // "XXXXXXX" reads 0.
    return strtol(text, nullptr, 10);
}

int asciiDigit(char c)
{
    // A non-digit counts as 0, so an unfilled "X.X" version reads as 0.0 and is later rejected as
    // unsupported.
    return isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0;
}

int sizeCheck(const iformats_header_tag* header, const SectionSizes& sizes, const char* suffix)
{
    const char* what = nullptr;
    // Sections are checked in this order and only the first mismatch is reported.
    if (header->lng != sizes.general)
        what = "GENERAL PARAMETERS";
    else if (header->lnsp != sizes.special)
        what = "SPECIAL PARAMETERS";
    else if (header->lnk != sizes.gonio)
        what = "KM4 PARAMETERS";
    else if (header->lnstat != sizes.statistics)
        what = "STATISTICS PARAMETERS";
    else if (header->lnh != sizes.history)
        what = "IMAGE HISTROY";
    if (what) {
        QX::consolePrintf("SIZE INCOMPATIBILITY IN %s (iInterpreteAsciiHeader%s)\n", what, suffix);
        return 0;
    }
    return 1;
}

double stepsToDegrees(int32_t steps, double factor)
{
    // Steps times radians per step, turned into degrees: 1000 steps with a factor of 1e-4 gives
    // 0.1 rad, or about 5.73 degrees.
    return steps * kDegPerRad * factor;
}

}  // namespace

namespace Mivo {

int32_t lround(double value)
{
    double integral = 0.0;
    // modf gives both parts the sign of the value, so 2.5 becomes 2 and 0.5, then rounds to 3, and
    // -2.5 rounds to -3.
    double fraction = modf(value, &integral);
    if (fraction >= 0.5)
        integral += 1.0;
    else if (fraction <= -0.5)
        integral -= 1.0;
    // NaN yields a NaN integral part and maps to 0; infinities keep an infinite integral part and
    // saturate below.
    if (std::isnan(integral))
        return 0;
    if (integral >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    if (integral <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    return static_cast<int32_t>(integral);
}

}  // namespace Mivo

int icompareoption(const char* first, const char* second)
{
    // Null or unequal lengths never match; two empty strings do match.
    if (!first || !second || strlen(first) != strlen(second))
        return 0;
    for (; *first; ++first, ++second)
        if (tolower(static_cast<unsigned char>(*first)) != tolower(static_cast<unsigned char>(*second)))
            return 0;
    return 1;
}

void ploadiformatsheaderdefault(iformats_header_tag* header)
{
    // The zero fill clears every count and pointer first, so only the fields set below differ from
    // zero.
    memset(header, 0, sizeof(*header));
    // Blank-fills the 255 text bytes so that everything after the default text reads as spaces.
    memset(header->cimageasciiheader, ' ', sizeof(header->cimageasciiheader) - 1);
    memcpy(header->cimageasciiheader, kDefaultAsciiHeader, sizeof(kDefaultAsciiHeader) - 1);
    header->cimageasciiheader[255] = '\0';
    // These offsets are where each value starts in kDefaultAsciiHeader; the version digits are at
    // 13 and 15, and the time starts at 181.
    header->iposversion = 13;
    header->iposcompression = 30;
    header->iposcompressionratio = 33;
    header->iposnx = 46;
    header->iposny = 54;
    header->iposoi = 62;
    header->iposol = 73;
    header->iposnheader = 91;
    header->iposng = 102;
    header->iposnsp = 113;
    header->iposnk = 124;
    header->iposnstat = 135;
    header->iposnh = 146;
    header->iposnsupplement = 167;
    header->ipostime = 181;
    header->pccompressdata = nullptr;
    header->picompressdata = nullptr;
    header->plcompressdata = nullptr;
    header->itypeofcompression = 1;
    header->iisswap = 0;
}

int ireadasciiheader(FILE* file, iformats_header_tag* header)
{
    // A short read fails. On success, ireadimageheadermivo continues with the binary header read
    // at the file position just past these 256 bytes.
    return fread(header->cimageasciiheader, 1, 256, file) == 256 ? 1 : 0;
}

int iinterpreteasciiheader(iformats_header_tag* header)
{
    // The positions are fixed by the format; the tag's copies are not trusted
    // as offsets into the text.
    const char* text = header->cimageasciiheader;
    // "3.0" gives 3 + 0 * 0.1, which is exactly 3.0f, so the exact float comparisons below hold
    // for the versions 2.0 and 3.0.
    double tenth = asciiDigit(text[15]) * 0.1;
    header->fversion = static_cast<float>(asciiDigit(text[13]) + tenth);

    // Values that do not fit in 16 bits are narrowed by the cast.
    header->inx = static_cast<int16_t>(asciiField(header, 46, 4));
    header->iny = static_cast<int16_t>(asciiField(header, 54, 4));
    header->lnheader = static_cast<int32_t>(asciiField(header, 91, 7));
    header->lng = static_cast<int32_t>(asciiField(header, 102, 7));
    header->lnsp = static_cast<int32_t>(asciiField(header, 113, 7));
    header->lnk = static_cast<int32_t>(asciiField(header, 124, 7));
    header->lnstat = static_cast<int32_t>(asciiField(header, 135, 7));
    header->lnh = static_cast<int32_t>(asciiField(header, 146, 7));
    header->lnsupplement = static_cast<int32_t>(asciiField(header, 167, 7));
    // OI and OL are the counts of 16-bit and 32-bit overflow values used by the TY1 decoder.
    header->loverflowint = static_cast<int32_t>(asciiField(header, 62, 7));
    header->loverflowlong = static_cast<int32_t>(asciiField(header, 73, 7));

    char compression[4];
    memcpy(compression, text + 30, 3);
    compression[3] = '\0';
    // The comparison ignores case, so "ty1" is also accepted; anything else fails before the
    // version is examined.
    if (icompareoption(compression, "TY1")) {
        header->iiscompression = 1;
        header->itypeofcompression = 0;
    } else if (icompareoption(compression, " NO")) {
        header->iiscompression = 0;
        header->itypeofcompression = 1;
    } else {
        QX::consolePrintf("COMPRESSION OPTION UNKNOWN (iinterpreteasciiheader)\n");
        return 0;
    }

    // Only versions 2.0 and 3.0 pass, and each must carry its version's exact section sizes.
    if (header->fversion == 2.0f)
        return iinterpreteasciiheaderver2(header);
    if (header->fversion == 3.0f)
        return iinterpreteasciiheaderver3(header);
    QX::consolePrintf("IMAGE VERSION (%10.2f) NOT SUPPORTED (iinterpreteasciiheader)\n", header->fversion);
    return 0;
}

int iinterpreteasciiheaderver2(iformats_header_tag* header)
{
    return sizeCheck(header, kSectionsVer2, "Ver2");
}

int iinterpreteasciiheaderver3(iformats_header_tag* header)
{
    return sizeCheck(header, kSectionsVer3, "Ver3");
}

void pcalculatecameraparameters(image_tag* image)
{
    // The window margins and memory estimates are left as read: nothing uses them.
    campar_general_tag& g = image->sgeneralpar;
    // With ix1 0 and ixw 1024, ix2 is 1023. With binning 2, inx is 512 and dwnoofpoints is 262144.
    g.ix2 = static_cast<int16_t>(g.ix1 + g.ixw - 1);
    g.iy2 = static_cast<int16_t>(g.iy1 + g.iyw - 1);
    // Zero binning leaves the binned size as it was read instead of dividing by zero.
    if (g.ibx != 0)
        g.inx = static_cast<int16_t>(g.ixw / g.ibx);
    if (g.iby != 0)
        g.iny = static_cast<int16_t>(g.iyw / g.iby);
    g.dwnoofpoints = static_cast<uint32_t>(static_cast<int32_t>(g.inx) * static_cast<int32_t>(g.iny));
    // The result is copied to scurpar, so both general records end up equal.
    image->scurpar = g;
}

int ireadimageheadermivo(const char* filename, iformats_header_tag* header, image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        QX::consolePrintf("CAN'T OPEN FILE %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    FileCloser closer{file};

    // All parsing goes into locals, so the caller's header and image are written only once every
    // step has succeeded.
    iformats_header_tag parsed;
    ploadiformatsheaderdefault(&parsed);
    if (!ireadasciiheader(file, &parsed)) {
        QX::consolePrintf("PROBLEMS READING THE ASCII HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    if (!iinterpreteasciiheader(&parsed))
        return 0;

    // About 90 KB: kept off the stack.
    std::unique_ptr<image_tag> scratch(new (std::nothrow) image_tag());
    if (!scratch) {
        QX::consolePrintf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    // fversion can only be 2.0 or 3.0 here, because iinterpreteasciiheader rejected all others.
    int ok = parsed.fversion == 2.0f ? ireadheaderver2(file, scratch.get()) : ireadheaderver3(file, scratch.get());
    if (!ok) {
        QX::consolePrintf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }

    // The binary reader fills scurpar. That record is kept as the as-read copy, and
    // pcalculatecameraparameters then derives scurpar from it.
    scratch->sgeneralpar = scratch->scurpar;
    // The whole-record assignment would otherwise overwrite the caller's memory parameters and
    // pixel buffer pointer.
    scratch->smemorypar = image->smemorypar;
    scratch->plpixel = image->plpixel;
    *image = *scratch;
    pcalculatecameraparameters(image);
    *header = parsed;
    return 1;
}

int16_t iscantypefromanglesinsteps(const int32_t* startsteps, const int32_t* endsteps)
{
    // Only the first four axes are compared: omega, theta, kappa and phi.
    const bool omega = startsteps[0] != endsteps[0];
    const bool theta = startsteps[1] != endsteps[1];
    const bool kappa = startsteps[2] != endsteps[2];
    const bool phi = startsteps[3] != endsteps[3];
    const int moving = omega + theta + kappa + phi;
    // No axis moves means a still image (6). A single moving omega, theta or phi gives 1, 3 or 5.
    // Kappa alone, or two or more moving axes, give 0.
    if (moving == 0)
        return 6;
    if (moving == 1 && omega)
        return 1;
    if (moving == 1 && theta)
        return 3;
    if (moving == 1 && phi)
        return 5;
    return 0;
}

int iimagetomivoinfomivo(const image_tag* image, mivoinfo_fromimage_tag* info)
{
    const campar_gonio_tag& g = image->sgoniopar;
    const int32_t* start = g.lastartanglesinsteps_qq;
    const int32_t* end = g.laendanglesinsteps_qq;
    const double* factor = g.daconversionfactorsteptorad_qq;

    info->ddetectordistancemm = g.ddistanceinmm;
    info->iscantype = iscantypefromanglesinsteps(start, end);
    info->domegadeg = stepsToDegrees(start[0], factor[0]);
    info->ddetectordeg = stepsToDegrees(start[1], factor[1]);
    info->dkappadeg = stepsToDegrees(start[2], factor[2]);
    info->dphideg = stepsToDegrees(start[3], factor[3]);

    int axis = -1;
    // The scanned axis's start position is zeroed because its range goes into the oscillation
    // fields instead. A still image is treated as a phi scan.
    switch (info->iscantype) {
    case 1:
        axis = 0;
        info->domegadeg = 0.0;
        break;
    case 3:
        axis = 1;
        info->ddetectordeg = 0.0;
        break;
    case 5:
    case 6:
        axis = 3;
        info->dphideg = 0.0;
        break;
    default:
        // On an unsupported scan type, info is returned partly filled.
        return 0;
    }
    info->doscillationstartdeg = stepsToDegrees(start[axis], factor[axis]);
    info->doscillationenddeg = stepsToDegrees(end[axis], factor[axis]);
    // A still image gets a non-empty range: phi at 10 degrees yields 10 to 10.01.
    if (info->iscantype == 6)
        info->doscillationenddeg += 0.01;

    info->dalpha1ang = g.swavelength.dalpha1;
    info->dnormaloriginx = g.dxorigininpix;
    info->dnormaloriginy = g.dyorigininpix;
    memcpy(info->dadetectorrotdeg, g.dadetectorrotindeg, sizeof(info->dadetectorrotdeg));
    return 1;
}

int ireadimageheadersimplemivo(const char* filename, int16_t* width, int16_t* height)
{
    iformats_header_tag header;
    std::unique_ptr<image_tag> image(new (std::nothrow) image_tag());
    if (!image) {
        QX::consolePrintf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    if (!ireadimageheadermivo(filename, &header, image.get()))
        return 0;
    *width = header.inx;
    *height = header.iny;
    return 1;
}

int ireadimagesimplemivo(const char* filename, int16_t width, int16_t height, int32_t* pixels)
{
    iformats_header_tag header;
    std::unique_ptr<image_tag> image(new (std::nothrow) image_tag());
    if (!image) {
        QX::consolePrintf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    if (!ireadimageheadermivo(filename, &header, image.get()))
        return 0;
    // The caller's buffer holds width x height values: the binary header must
    // not announce more than that.
    const uint64_t capacity = width > 0 && height > 0 ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) : 0;
    if (header.inx != width || header.iny != height || ipixelcountmivo(image.get()) > capacity) {
        QX::consolePrintf("IMAGE SIZE DOES NOT MATCH %s (ireadimagesimplemivo)\n", filename);
        return 0;
    }
    mivoinfo_fromimage_tag info;
    // The summary itself is discarded; this call only rejects scan types it cannot describe before
    // any pixels are read.
    if (!iimagetomivoinfomivo(image.get(), &info)) {
        QX::consolePrintf("SCAN TYPE NOT SUPPORTED %s (ireadimagesimplemivo)\n", filename);
        return 0;
    }
    // ireadimage decodes into the caller's buffer, which was checked above to be large enough.
    image->plpixel = pixels;
    return ireadimage(filename, &header, image.get());
}
