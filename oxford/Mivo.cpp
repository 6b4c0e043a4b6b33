// Oxford Diffraction Sapphire image module.
#include "Mivo.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

const char kDefaultAsciiHeader[] =
    "OD SAPPHIRE  X.X\r\n"
    "COMPRESSION= NO(100.0%)\r\n"
    "NX=XXXX NY=XXXX OI=XXXXXXX OL=XXXXXXX \r\n"
    "NHEADER=XXXXXXX NG=XXXXXXX NS=XXXXXXX NK=XXXXXXX NS=XXXXXXX NH=XXXXXXX\r\n"
    "NSUPPLEMENT=XXXXXXX\r\n"
    "TIME=Sun Nov 09 00:00:00 1989";

const double kDegPerRad = 57.295779507462534;

// Sizes of the binary sections by header version.
struct SectionSizes {
    long general;
    long special;
    long gonio;
    long statistics;
    long history;
};
const SectionSizes kSectionsVer2 = {512, 512, 1024, 256, 2048};
const SectionSizes kSectionsVer3 = {512, 768, 1024, 512, 2048};

// Closes a stdio stream on every path out of a scope.
struct FileCloser {
    FILE* file;
    ~FileCloser()
    {
        if (file)
            fclose(file);
    }
};

// Decimal number in `width` characters from `pos` (leading blanks allowed);
// anything that is not a number reads as 0.
long asciiField(const iformats_header_tag* header, int pos, int width)
{
    char text[16];
    memcpy(text, header->cimageasciiheader + pos, static_cast<size_t>(width));
    text[width] = '\0';
    return strtol(text, nullptr, 10);
}

int asciiDigit(char c)
{
    return isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0;
}

bool isVersion2(const iformats_header_tag* header)
{
    return header->fversion == 2.0f;
}

long dataOffset(const iformats_header_tag* header)
{
    return isVersion2(header) ? MIVO_DATA_OFFSET_VER2 : MIVO_DATA_OFFSET_VER3;
}

// Reads one section of `sectionBytes` and copies its leading `recordBytes`
// into the record; the rest of the section is unused.
bool readSection(FILE* file, long sectionBytes, void* record, size_t recordBytes)
{
    std::vector<unsigned char> section(static_cast<size_t>(sectionBytes));
    if (fread(section.data(), 1, section.size(), file) != section.size())
        return false;
    memcpy(record, section.data(), recordBytes);
    return true;
}

int sizeCheck(const iformats_header_tag* header, const SectionSizes& sizes, const char* suffix)
{
    const char* what = nullptr;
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
        printf("SIZE INCOMPATIBILITY IN %s (iInterpreteAsciiHeader%s)\n", what, suffix);
        return 0;
    }
    return 1;
}

double stepsToDegrees(int32_t steps, double factor)
{
    return steps * kDegPerRad * factor;
}

long long fileLength(FILE* file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// Pixel data bytes the headers announce, or -1 when a count is impossible
// (negative, or more overflow values than pixels).
long long announcedDataBytes(const iformats_header_tag* header, uint64_t n)
{
    if (header->itypeofcompression == 1)
        return static_cast<long long>(n) * 4;
    if (header->itypeofcompression != 0)
        return 0;
    if (header->loverflowint < 0 || header->loverflowlong < 0 ||
        static_cast<uint64_t>(header->loverflowint) > n || static_cast<uint64_t>(header->loverflowlong) > n)
        return -1;
    return static_cast<long long>(n) + 2LL * header->loverflowint + 4LL * header->loverflowlong;
}

// Pixel counts above this are rejected before any arithmetic on them.
const uint64_t kMaxPixels = uint64_t(1) << 32;

void printDataProblem(const iformats_header_tag* header, const char* filename)
{
    if (header->itypeofcompression == 0)
        printf("PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)\n", filename);
    else
        printf("PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)\n", filename);
}

// True when the file holds the pixel data that the headers announce.
bool dataFits(FILE* file, const iformats_header_tag* header, const image_tag* image)
{
    uint64_t n = ipixelcountmivo(image);
    if (n > kMaxPixels)
        return false;
    long long need = announcedDataBytes(header, n);
    long long have = fileLength(file) - dataOffset(header);
    return need >= 0 && have >= need;
}

}  // namespace

namespace Mivo {

int32_t lround(double value)
{
    double integral = 0.0;
    double fraction = modf(value, &integral);
    if (fraction >= 0.5)
        integral += 1.0;
    else if (fraction <= -0.5)
        integral -= 1.0;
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
    if (!first || !second || strlen(first) != strlen(second))
        return 0;
    for (; *first; ++first, ++second)
        if (tolower(static_cast<unsigned char>(*first)) != tolower(static_cast<unsigned char>(*second)))
            return 0;
    return 1;
}

void ploadiformatsheaderdefault(iformats_header_tag* header)
{
    memset(header, 0, sizeof(*header));
    memset(header->cimageasciiheader, ' ', sizeof(header->cimageasciiheader) - 1);
    memcpy(header->cimageasciiheader, kDefaultAsciiHeader, sizeof(kDefaultAsciiHeader) - 1);
    header->cimageasciiheader[255] = '\0';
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
    return fread(header->cimageasciiheader, 1, 256, file) == 256 ? 1 : 0;
}

int iinterpreteasciiheader(iformats_header_tag* header)
{
    // The positions are fixed by the format; the tag's copies are not trusted
    // as offsets into the text.
    const char* text = header->cimageasciiheader;
    double tenth = asciiDigit(text[15]) * 0.1;
    header->fversion = static_cast<float>(asciiDigit(text[13]) + tenth);

    header->inx = static_cast<int16_t>(asciiField(header, 46, 4));
    header->iny = static_cast<int16_t>(asciiField(header, 54, 4));
    header->lnheader = static_cast<int32_t>(asciiField(header, 91, 7));
    header->lng = static_cast<int32_t>(asciiField(header, 102, 7));
    header->lnsp = static_cast<int32_t>(asciiField(header, 113, 7));
    header->lnk = static_cast<int32_t>(asciiField(header, 124, 7));
    header->lnstat = static_cast<int32_t>(asciiField(header, 135, 7));
    header->lnh = static_cast<int32_t>(asciiField(header, 146, 7));
    header->lnsupplement = static_cast<int32_t>(asciiField(header, 167, 7));
    header->loverflowint = static_cast<int32_t>(asciiField(header, 62, 7));
    header->loverflowlong = static_cast<int32_t>(asciiField(header, 73, 7));

    char compression[4];
    memcpy(compression, text + 30, 3);
    compression[3] = '\0';
    if (icompareoption(compression, "TY1")) {
        header->iiscompression = 1;
        header->itypeofcompression = 0;
    } else if (icompareoption(compression, " NO")) {
        header->iiscompression = 0;
        header->itypeofcompression = 1;
    } else {
        printf("COMPRESSION OPTION UNKNOWN (iinterpreteasciiheader)\n");
        return 0;
    }

    if (header->fversion == 2.0f)
        return iinterpreteasciiheaderver2(header);
    if (header->fversion == 3.0f)
        return iinterpreteasciiheaderver3(header);
    printf("IMAGE VERSION (%10.2f) NOT SUPPORTED (iinterpreteasciiheader)\n", header->fversion);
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

void ptransformgeneralver2tover3(const campar_general_tag* ver2, campar_general_tag* ver3)
{
    *ver3 = *ver2;
    if (ver3->inoofimages == 0)
        ver3->inoofimages = 1;
}

void ptransformhistoryver2tover3(const image_history_tag* ver2, image_history_tag* ver3)
{
    *ver3 = *ver2;
}

void ptransformspecialver2tover3(const ver2_campar_special_tag* ver2, campar_special_tag* ver3)
{
    memset(ver3, 0, sizeof(*ver3));
    ver3->isbx = ver2->isbx;
    ver3->isby = ver2->isby;
    ver3->isnx = ver2->isnx;
    ver3->isny = ver2->isny;
    ver3->isx2 = ver2->isx2;
    ver3->isy2 = ver2->isy2;
    ver3->dwnoofpointsbinned = ver2->dwnoofpointsbinned;
    ver3->imaximagesperscan = ver2->imaximagesperscan;
    ver3->dwmemoryrequired = ver2->dwmemoryrequired;
    ver3->dwmemoryfree = ver2->dwmemoryfree;
    ver3->dwmemoryallocated = ver2->dwmemoryallocated;
    ver3->dwdiskspaceperimage = ver2->dwdiskspaceperimage;
    ver3->dwfreediskspace = ver2->dwfreediskspace;
    ver3->bdarkcorrectionswitch = ver2->bdarkcorrectionswitch;
    ver3->bfloodfieldcorrectionswitch = ver2->bfloodfieldcorrectionswitch;
    ver3->bspikesuppressionswitch = ver2->bspikesuppressionswitch;
    ver3->iax1 = ver2->iax1;
    ver3->iax2 = ver2->iax2;
    ver3->iay1 = ver2->iay1;
    ver3->iay2 = ver2->iay2;
    ver3->iaxw = ver2->iaxw;
    ver3->iayw = ver2->iayw;
    ver3->dsystemgain = ver2->dsystemgain;
    ver3->ddarksignal = ver2->ddarksignal;
    ver3->dreadnoiserms = ver2->dreadnoiserms;
    ver3->dcorrelationfactor = ver2->dcorrelationfactor;
    memcpy(ver3->lageneral, ver2->lageneral, sizeof(ver3->lageneral));
    memcpy(ver3->dageneral, ver2->dageneral, sizeof(ver3->dageneral));
}

void ptransformgoniover2tover3(const ver2_campar_gonio_tag* ver2, campar_gonio_tag* ver3)
{
    memset(ver3, 0, sizeof(*ver3));
    memcpy(ver3->ctimestamp, ver2->ctimestamp, sizeof(ver3->ctimestamp));
    memcpy(ver3->cgridpatternfilename, ver2->cgridpatternfilename, sizeof(ver3->cgridpatternfilename));
    const uint32_t slowFactor = ver2->wisslowon ? 16u : 1u;
    for (int axis = 0; axis < 4; ++axis) {
        ver3->lastartanglesinsteps_qq[axis] = ver2->lastartanglesinsteps[axis];
        ver3->laendanglesinsteps_qq[axis] = ver2->laendanglesinsteps[axis];
        ver3->daconversionfactorsteptorad_qq[axis] = ver2->daconversionfactorsteptorad[axis];
        ver3->lazerocorrectionsetupinsteps_qq[axis] = ver2->lazerocorrectionsetupinsteps[axis];
        ver3->lazerocorrectionsoftinsteps_qq[axis] = ver2->lazerocorrectionsoftinsteps[axis];
        ver3->wa_obsoletedontuse_steptimeinmusec_qq[axis] = ver2->wasteptimeinmusec[axis];
        ver3->dwasteptimeinmusec_qq[axis] = ver2->wasteptimeinmusec[axis] * slowFactor;
    }
    ver3->w_obsoletedontuse_isslowon = ver2->wisslowon;
    ver3->dbeam2indeg = ver2->dbeam2indeg;
    ver3->dbeam3indeg = ver2->dbeam3indeg;
    ver3->swavelength.dalpha1 = ver2->sver2wavelength.dalpha1;
    ver3->swavelength.dalpha2 = ver2->sver2wavelength.dalpha2;
    ver3->swavelength.dalpha12 = ver2->sver2wavelength.dalpha12;
    ver3->swavelength.dbeta1 = ver2->sver2wavelength.fbeta1;
    ver3->swavelength.iwavelengthtype = ver2->sver2wavelength.iwavelengthtype;
    memcpy(ver3->dadetectorrotindeg, ver2->dadetectorrotindeg, sizeof(ver3->dadetectorrotindeg));
    ver3->dxorigininpix = ver2->dxorigininpix;
    ver3->dyorigininpix = ver2->dyorigininpix;
    ver3->dalphaindeg = ver2->dalphaindeg;
    ver3->dbetaindeg = ver2->dbetaindeg;
    ver3->ddistanceinmm = ver2->ddistanceinmm;
    ver3->submatrix = ver2->submatrix;
    ver3->summatrix = ver2->summatrix;
}

void ptransformstatisticsver2tover3(const ver2_campar_statistics_tag* ver2, campar_statistics_tag* ver3)
{
    memset(ver3, 0, sizeof(*ver3));
    ver3->sall.lmin = ver2->lmin;
    ver3->sall.lmax = ver2->lmax;
    uint64_t sum = (static_cast<uint64_t>(ver2->dwsumhigh) << 32) | ver2->dwsumlow;
    ver3->sall.l64sum = static_cast<int64_t>(sum);
    ver3->sall.dsum = static_cast<double>(sum);
    ver3->sall.daverage = ver2->daverage;
    ver3->sall.dsigmasq = ver2->dsigmasq;
    memcpy(ver3->dageneral, ver2->dageneral, sizeof(ver3->dageneral));
    memcpy(ver3->lageneral, ver2->lageneral, sizeof(ver3->lageneral));
}

void ptestphianglever3(campar_gonio_tag* gonio)
{
    const int phi = 3;
    const int64_t start = gonio->lastartanglesinsteps_qq[phi];
    const int64_t end = gonio->laendanglesinsteps_qq[phi];
    const double factor = gonio->daconversionfactorsteptorad_qq[phi];
    if (start == end || !(factor > 2.220446049250313e-16))
        return;
    const int64_t turnInSteps = static_cast<int64_t>(Mivo::lround(0.01745329252165518 / factor)) * 360;
    if (std::llabs(start - end) == turnInSteps)
        gonio->laendanglesinsteps_qq[phi] = gonio->lastartanglesinsteps_qq[phi];
}

int ireadheaderver3(FILE* file, image_tag* image)
{
    const SectionSizes& s = kSectionsVer3;
    if (!readSection(file, s.general, &image->scurpar, sizeof(image->scurpar)) ||
        !readSection(file, s.special, &image->sspecialpar, sizeof(image->sspecialpar)) ||
        !readSection(file, s.gonio, &image->sgoniopar, sizeof(image->sgoniopar)) ||
        !readSection(file, s.statistics, &image->sstatisticspar, sizeof(image->sstatisticspar)) ||
        !readSection(file, s.history, &image->simagehistory, sizeof(image->simagehistory)))
        return 0;
    if (image->scurpar.inoofimages == 0)
        image->scurpar.inoofimages = 1;
    ptestphianglever3(&image->sgoniopar);
    return 1;
}

int ireadheaderver2(FILE* file, image_tag* image)
{
    const SectionSizes& s = kSectionsVer2;
    campar_general_tag general;
    ver2_campar_special_tag special;
    ver2_campar_gonio_tag gonio;
    ver2_campar_statistics_tag statistics;
    image_history_tag history;
    if (!readSection(file, s.general, &general, sizeof(general)) ||
        !readSection(file, s.special, &special, sizeof(special)) ||
        !readSection(file, s.gonio, &gonio, sizeof(gonio)) ||
        !readSection(file, s.statistics, &statistics, sizeof(statistics)) ||
        !readSection(file, s.history, &history, sizeof(history)))
        return 0;
    ptransformgeneralver2tover3(&general, &image->scurpar);
    ptransformspecialver2tover3(&special, &image->sspecialpar);
    ptransformgoniover2tover3(&gonio, &image->sgoniopar);
    ptransformstatisticsver2tover3(&statistics, &image->sstatisticspar);
    ptransformhistoryver2tover3(&history, &image->simagehistory);
    return 1;
}

void pcalculatecameraparameters(image_tag* image)
{
    // The window margins and memory estimates are left as read: nothing uses them.
    campar_general_tag& g = image->sgeneralpar;
    g.ix2 = static_cast<int16_t>(g.ix1 + g.ixw - 1);
    g.iy2 = static_cast<int16_t>(g.iy1 + g.iyw - 1);
    if (g.ibx != 0)
        g.inx = static_cast<int16_t>(g.ixw / g.ibx);
    if (g.iby != 0)
        g.iny = static_cast<int16_t>(g.iyw / g.iby);
    g.dwnoofpoints = static_cast<uint32_t>(static_cast<int32_t>(g.inx) * static_cast<int32_t>(g.iny));
    image->scurpar = g;
}

int ireadimageheadermivo(const char* filename, iformats_header_tag* header, image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        printf("CAN'T OPEN FILE %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    FileCloser closer{file};

    iformats_header_tag parsed;
    ploadiformatsheaderdefault(&parsed);
    if (!ireadasciiheader(file, &parsed)) {
        printf("PROBLEMS READING THE ASCII HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    if (!iinterpreteasciiheader(&parsed))
        return 0;

    // About 90 KB: kept off the stack.
    std::unique_ptr<image_tag> scratch(new (std::nothrow) image_tag());
    if (!scratch) {
        printf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    int ok = parsed.fversion == 2.0f ? ireadheaderver2(file, scratch.get()) : ireadheaderver3(file, scratch.get());
    if (!ok) {
        printf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }

    scratch->sgeneralpar = scratch->scurpar;
    scratch->smemorypar = image->smemorypar;
    scratch->plpixel = image->plpixel;
    *image = *scratch;
    pcalculatecameraparameters(image);
    *header = parsed;
    return 1;
}

uint64_t ipixelcountmivo(const image_tag* image)
{
    if (image->scurpar.inoofimages <= 0)
        return 0;
    return static_cast<uint64_t>(image->scurpar.dwnoofpoints) * static_cast<uint64_t>(image->scurpar.inoofimages);
}

int icheckimagedatamivo(const char* filename, const iformats_header_tag* header, const image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        printf("CAN'T OPEN FILE %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    FileCloser closer{file};
    if (!dataFits(file, header, image)) {
        printDataProblem(header, filename);
        return 0;
    }
    return 1;
}

int ireadimageuncompressedsapphire(FILE* file, image_tag* image)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    if (n == 0)
        return 1;
    if (!image->plpixel)
        return 0;
    return fread(image->plpixel, sizeof(int32_t), n, file) == n ? 1 : 0;
}

int ireadimagecompressedsapphire(FILE* file, iformats_header_tag* header, image_tag* image)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    const size_t count16 = header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t count32 = header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    if (fread(header->pccompressdata, 1, n, file) != n)
        return 0;
    if (count16 && fread(header->picompressdata, sizeof(int16_t), count16, file) != count16)
        return 0;
    if (count32 && fread(header->plcompressdata, sizeof(int32_t), count32, file) != count32)
        return 0;
    return 1;
}

int pimagedecompressionsapphire(image_tag* image, iformats_header_tag* header)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    if (n == 0 || !image->plpixel || !header->pccompressdata)
        return 1;
    const unsigned char* codes = header->pccompressdata;
    const int16_t* values16 = header->picompressdata;
    const int32_t* values32 = header->plcompressdata;
    const size_t end16 = values16 && header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t end32 = values32 && header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    const bool have16 = header->loverflowint > 0;
    const bool have32 = header->loverflowlong > 0;
    size_t next16 = 0;
    size_t next32 = 0;
    int complete = 1;
    int32_t* out = image->plpixel;

    // Differences add with 32-bit wrap-around, done in unsigned arithmetic.
    auto decodeStep = [&](unsigned char code, bool use32, bool use16) -> uint32_t {
        if (code == 255 && use32) {
            if (next32 < end32)
                return static_cast<uint32_t>(values32[next32++]);
            complete = 0;
        } else if (code == 254 && use16) {
            if (next16 < end16)
                return static_cast<uint32_t>(static_cast<int32_t>(values16[next16++]));
            complete = 0;
        }
        return static_cast<uint32_t>(static_cast<int32_t>(code) - 127);
    };

    // The first pixel is a value, not a difference; its escapes apply whatever
    // the counts say, but only while a value is there.
    uint32_t previous = decodeStep(codes[0], end32 > 0, end16 > 0);
    out[0] = static_cast<int32_t>(previous);
    for (size_t i = 1; i < n; ++i) {
        previous += decodeStep(codes[i], have32, have16);
        out[i] = static_cast<int32_t>(previous);
    }
    return complete;
}

int ireadimage(const char* filename, iformats_header_tag* header, image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        printf("CAN'T OPEN FILE %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    FileCloser closer{file};

    if (header->itypeofcompression == 2) {
        printf("Programming error: KORB not implemented yet %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    if (header->itypeofcompression != 0 && header->itypeofcompression != 1) {
        printf("Programming error: iiscompression neither TRUE nor FALSE - contact OD (sapphire)\n");
        return 0;
    }
    // Every count comes from the file: check them against its length first.
    if (!dataFits(file, header, image)) {
        printDataProblem(header, filename);
        return 0;
    }
    if (fseek(file, dataOffset(header), SEEK_SET) != 0) {
        printDataProblem(header, filename);
        return 0;
    }

    if (header->itypeofcompression == 1) {
        if (!ireadimageuncompressedsapphire(file, image)) {
            printf("PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)\n", filename);
            return 0;
        }
        return 1;
    }

    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    const size_t count16 = header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t count32 = header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    std::vector<unsigned char> codes;
    std::vector<int16_t> values16;
    std::vector<int32_t> values32;
    const char* failed = "Decompress buffer (char) allocation problem (ireadimage-sapphire)\n";
    try {
        codes.resize(n);
        failed = "Decompress buffer (short) allocation problem (ireadimage-sapphire)\n";
        values16.resize(count16);
        failed = "Decompress buffer (long) allocation problem (ireadimage-sapphire)\n";
        values32.resize(count32);
    } catch (const std::bad_alloc&) {
        printf("%s", failed);
        return 0;
    }
    header->pccompressdata = codes.data();
    header->picompressdata = values16.data();
    header->plcompressdata = values32.data();
    int ok = ireadimagecompressedsapphire(file, header, image);
    // A stream that calls for more overflow values than it holds is corrupt.
    if (ok)
        ok = pimagedecompressionsapphire(image, header);
    header->pccompressdata = nullptr;
    header->picompressdata = nullptr;
    header->plcompressdata = nullptr;
    if (!ok) {
        printf("PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    return 1;
}

int16_t iscantypefromanglesinsteps(const int32_t* startsteps, const int32_t* endsteps)
{
    const bool omega = startsteps[0] != endsteps[0];
    const bool theta = startsteps[1] != endsteps[1];
    const bool kappa = startsteps[2] != endsteps[2];
    const bool phi = startsteps[3] != endsteps[3];
    const int moving = omega + theta + kappa + phi;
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
        return 0;
    }
    info->doscillationstartdeg = stepsToDegrees(start[axis], factor[axis]);
    info->doscillationenddeg = stepsToDegrees(end[axis], factor[axis]);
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
        printf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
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
        printf("PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)\n", filename);
        return 0;
    }
    if (!ireadimageheadermivo(filename, &header, image.get()))
        return 0;
    // The caller's buffer holds width x height values: the binary header must
    // not announce more than that.
    const uint64_t capacity = width > 0 && height > 0 ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) : 0;
    if (header.inx != width || header.iny != height || ipixelcountmivo(image.get()) > capacity) {
        printf("IMAGE SIZE DOES NOT MATCH %s (ireadimagesimplemivo)\n", filename);
        return 0;
    }
    mivoinfo_fromimage_tag info;
    if (!iimagetomivoinfomivo(image.get(), &info)) {
        printf("SCAN TYPE NOT SUPPORTED %s (ireadimagesimplemivo)\n", filename);
        return 0;
    }
    image->plpixel = pixels;
    return ireadimage(filename, &header, image.get());
}
