// Oxford Diffraction Sapphire image module: ASCII header, binary camera
// parameter sections (header versions 2 and 3), goniometer summary and the
// pixel data (plain 32-bit or TY1 byte-difference compression).
//
// Procedural code: every function returns 1 for success and 0 for failure,
// prints each failure as one line on standard output ending in the reporting
// function's name, and throws nothing.
//
// The records below are in-memory records only. The binary sections of a file
// are decoded into them field by field from the file's bytes (in the byte
// order of the machine), in either of the two byte layouts described at
// mivo_layout; nothing depends on how the compiler lays out these structs.
#ifndef QUORBIN_OXFORD_MIVO_H
#define QUORBIN_OXFORD_MIVO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Parsed ASCII header (memory only).

struct iformats_header_tag {
    char cimageasciiheader[256];
    int16_t iposversion;
    int16_t iposcompression;
    int16_t iposcompressionratio;
    int16_t iposnx;
    int16_t iposny;
    int16_t iposoi;
    int16_t iposol;
    int16_t iposnheader;
    int16_t iposng;
    int16_t iposnsp;
    int16_t iposnk;
    int16_t iposnstat;
    int16_t iposnh;
    int16_t iposnsupplement;
    int16_t ipostime;
    int32_t loverflowint;
    int32_t loverflowlong;
    // Decoding buffers, owned by ireadimage for one read, null otherwise.
    // Their lengths are n bytes, loverflowint and loverflowlong values.
    unsigned char* pccompressdata;
    int16_t* picompressdata;
    int32_t* plcompressdata;
    int16_t iiscompression;
    float fcompressionratio;
    int16_t inx;
    int16_t iny;
    float fversion;
    int32_t lnheader;
    int32_t lng;
    int32_t lnsp;
    int32_t lnk;
    int32_t lnstat;
    int32_t lnh;
    int32_t lnsupplement;
    int16_t itypeofcompression;  // 0 TY1, 1 none, 2 KORB (not implemented)
    int16_t iisswap;
};

// ---------------------------------------------------------------------------
// General camera parameters.

struct ccdhead_workingpars_tag {
    uint8_t bfwinsizex;
    uint8_t bfwinsizey;
    uint8_t bfbx;
    uint8_t bfby;
    // Five bit fields packed into one byte, from its most significant bit:
    // areavsmap (1), readoutnode (2), MPP (1), gain (2), mapno (2). Kept as a
    // byte because the order of C bit fields is up to the compiler.
    uint8_t bfmodebits;
    uint8_t bfreserved;
    uint16_t wreserved;
    uint32_t dwintegrationtimeinms;
    uint16_t b[64];
    uint16_t wageneralheadworkingpars[10];

    unsigned bfareavsmap() const { return (bfmodebits >> 7) & 0x1u; }
    unsigned bfreadoutnode() const { return (bfmodebits >> 5) & 0x3u; }
    unsigned bfMPP() const { return (bfmodebits >> 4) & 0x1u; }
    unsigned bfgain() const { return (bfmodebits >> 2) & 0x3u; }
    unsigned bfmapno() const { return bfmodebits & 0x3u; }
};

struct campar_general_tag {
    int16_t ibx;
    int16_t iby;
    int16_t ix1;
    int16_t iy1;
    int16_t ix2;
    int16_t iy2;
    int16_t ikmtime;
    int16_t imode;
    int16_t iinttime;
    int16_t iyb;
    int16_t iyt;
    int16_t ixw;
    int16_t iyw;
    int16_t inx;
    int16_t iny;
    int16_t ixl;
    int16_t ixr;
    uint32_t dwnoofpoints;
    int16_t inoofimages;
    ccdhead_workingpars_tag sccdheadworkingpars;
    int32_t lageneral[10];
    double dageneral[10];
};

// ---------------------------------------------------------------------------
// Special camera parameters.

struct vector3x1_tag {
    double dvec[3];
    double dlength;
};

struct unwarp_layerdescription_tag {
    vector3x1_tag svecp;
    vector3x1_tag svecv1;
    vector3x1_tag svecv2;
    vector3x1_tag svecps;
    vector3x1_tag svecpe;
    double dresangstroem;
    double dscale;
    double dcurrentrunscale;
    uint32_t dwnx;
    uint32_t dwny;
    uint32_t dwunits;
    char clayername[49];
    int32_t lageneral[10];
    double dageneral[10];
};

struct campar_special_tag {
    int16_t isbx;
    int16_t isby;
    int16_t isnx;
    int16_t isny;
    int16_t isx2;
    int16_t isy2;
    uint32_t dwnoofpointsbinned;
    int16_t imaximagesperscan;
    uint32_t dwmemoryrequired;
    uint32_t dwmemoryfree;
    uint32_t dwmemoryallocated;
    uint32_t dwdiskspaceperimage;
    uint32_t dwfreediskspace;
    uint8_t bdarkcorrectionswitch;
    uint8_t bfloodfieldcorrectionswitch;
    uint8_t bspikesuppressionswitch;
    int16_t iax1;
    int16_t iax2;
    int16_t iay1;
    int16_t iay2;
    int16_t iaxw;
    int16_t iayw;
    double dsystemgain;
    double ddarksignal;
    double dreadnoiserms;
    double dcorrelationfactor;
    uint32_t dwccdsteptimeforstepscaninms;
    int16_t iisunwarplayer;
    unwarp_layerdescription_tag sunwarplayerdescription;
    int16_t ioverflowflag;
    int16_t ioverflowafterremeasureflag;
    int16_t inumofdarkcurrentimages;
    int16_t inumofmultipleimages;
    int32_t loverflowthreshold;
    double dexposuretimeinsec;
    double doverflowtimeinsec;
    double doverflowfilter;
    double dmachineerror;
    double dsigmamultiplier;
    double dkkmparameter;
    int32_t lageneral[10];
    double dageneral[10];
};

// Never read from the file.
struct campar_memory_tag {
    int32_t lgeneralsize;
    int32_t lspecialsize;
    int32_t lgoniosize;
    int32_t lstatisticssize;
    int32_t lhistorysize;
    int32_t lgeneralglue;
    int32_t lspecialglue;
    int32_t lgonioglue;
    int32_t lstatisticsglue;
    int32_t lhistoryglue;
    int32_t lvirtualmemoryusercount;
    uint32_t dwvirtualmemorysize;
};

// ---------------------------------------------------------------------------
// KM4 goniometer parameters. Axis indices of the angle arrays: 0 omega,
// 1 theta (detector), 2 kappa, 3 phi, 4 second omega, 5 second theta.

// 72 bytes on disk in both layouts (4 unused bytes at the end when packed).
struct wavelength_tag {
    double dalpha1;  // Angstrom
    double dalpha2;
    double dalpha12;
    double dbeta1;
    int16_t iwavelengthtype;
    double daemergency[4];
};

struct matrix3x3_tag {
    double dmat[3][3];
    double ddeterminant;
};

struct campar_gonio_tag {
    char ctimestamp[26];
    char cgridpatternfilename[256];
    int32_t lastartanglesinsteps_qq[10];
    int32_t laendanglesinsteps_qq[10];
    double daconversionfactorsteptorad_qq[10];
    uint16_t w_obsoletedontuse_isslowon;
    uint16_t wa_obsoletedontuse_steptimeinmusec_qq[10];
    int32_t lazerocorrectionsetupinsteps_qq[10];
    int32_t lazerocorrectionsoftinsteps_qq[10];
    double dbeam2indeg;
    double dbeam3indeg;
    wavelength_tag swavelength;
    double dadetectorrotindeg[3];
    double dxorigininpix;  // beam origin, pixels
    double dyorigininpix;
    double dalphaindeg;
    double dbetaindeg;
    double dgammaindeg;
    double ddeltaindeg;
    double ddistanceinmm;
    matrix3x3_tag submatrix;
    matrix3x3_tag summatrix;
    uint32_t dwasteptimeinmusec_qq[10];
    double dageneral[10];
};

// ---------------------------------------------------------------------------
// Statistics (carried, never interpreted), window map statistics (never read
// from the file) and history.

struct ccdstatistics_tag {
    int32_t lmin;
    int32_t lmax;
    int64_t l64sum;
    double dsum;
    double daverage;
    double dsigmasq;
    double dskew;
};

struct campar_statistics_tag {
    ccdstatistics_tag sall;
    ccdstatistics_tag shigh;
    ccdstatistics_tag slow;
    ccdstatistics_tag saquadrant[4];
    double dageneral[10];
    int32_t lageneral[10];
};

struct campar_windowmapstatistics_tag {
    int16_t in;
    int32_t lamin[1024];
    int32_t lamax[1024];
    int64_t l64aaccumulate1[1024];
    int64_t l64aaccumulate2[1024];
    int64_t l64aaccumulate3[1024];
    double daaccumulate1[1024];
    double daaccumulate2[1024];
    double daaccumulate3[1024];
    double daaverage[1024];
    double dasigmasq[1024];
    double daskewness[1024];
    int64_t l64accumulateall1;
    int64_t l64accumulateall2;
    int64_t l64accumulateall3;
    double daccumulateall1;
    double daccumulateall2;
    double daccumulateall3;
};

struct image_history_tag {
    char cevent[2048];
};

// ---------------------------------------------------------------------------
// The in-memory image record.

struct image_tag {
    campar_general_tag scurpar;      // general parameters after the camera calculation
    campar_general_tag sgeneralpar;  // general parameters as read
    campar_special_tag sspecialpar;
    campar_memory_tag smemorypar;
    campar_gonio_tag sgoniopar;
    campar_statistics_tag sstatisticspar;
    campar_windowmapstatistics_tag swindowmapstatistics;
    image_history_tag simagehistory;
    int32_t* plpixel;  // caller's buffer of dwnoofpoints x inoofimages values
};

// ---------------------------------------------------------------------------
// Version-2 records, read from version-2 files only.

struct ver2_ccdhead_setup_tag {
    uint16_t PB0, PB1, PB2, PB3, PB4, PB5, PB6, PB7;
    uint16_t PB4MPP;
    uint16_t BB0, BB1, BB2, BB3;
    uint16_t NB0, NB1, NB2, NB3;
    uint8_t A[16];
    uint16_t wageneralheadsetup[10];
};

struct ver2_campar_special_tag {
    // The first 88 bytes match campar_special_tag.
    int16_t isbx;
    int16_t isby;
    int16_t isnx;
    int16_t isny;
    int16_t isx2;
    int16_t isy2;
    uint32_t dwnoofpointsbinned;
    int16_t imaximagesperscan;
    uint32_t dwmemoryrequired;
    uint32_t dwmemoryfree;
    uint32_t dwmemoryallocated;
    uint32_t dwdiskspaceperimage;
    uint32_t dwfreediskspace;
    uint8_t bdarkcorrectionswitch;
    uint8_t bfloodfieldcorrectionswitch;
    uint8_t bspikesuppressionswitch;
    int16_t iax1;
    int16_t iax2;
    int16_t iay1;
    int16_t iay2;
    int16_t iaxw;
    int16_t iayw;
    double dsystemgain;
    double ddarksignal;
    double dreadnoiserms;
    double dcorrelationfactor;
    ver2_ccdhead_setup_tag sccdheadsetup;
    int32_t lageneral[10];
    double dageneral[10];
};

struct ver2_wavelength_tag {
    double dalpha1;
    double dalpha2;
    double dalpha12;
    float fbeta1;
    int16_t iwavelengthtype;
    int16_t idummy;
};

struct ver2_campar_gonio_tag {
    char ctimestamp[26];
    char cgridpatternfilename[256];
    int32_t lastartanglesinsteps[4];
    int32_t laendanglesinsteps[4];
    double daconversionfactorsteptorad[4];
    uint16_t wisslowon;
    uint16_t wasteptimeinmusec[4];
    int32_t lazerocorrectionsetupinsteps[4];
    int32_t lazerocorrectionsoftinsteps[4];
    double dbeam2indeg;
    double dbeam3indeg;
    ver2_wavelength_tag sver2wavelength;
    double dadetectorrotindeg[3];
    double dxorigininpix;
    double dyorigininpix;
    double dalphaindeg;
    double dbetaindeg;
    double ddistanceinmm;
    matrix3x3_tag submatrix;
    matrix3x3_tag summatrix;
    int32_t lageneral[10];
    double dageneral[10];
};

struct ver2_campar_statistics_tag {
    int32_t lmin;
    int32_t lmax;
    uint32_t dwsumlow;
    uint32_t dwsumhigh;
    double daverage;
    double dsigmasq;
    double dageneral[10];
    int32_t lageneral[10];
};

// ---------------------------------------------------------------------------
// Goniometer summary (memory only).

struct mivoinfo_fromimage_tag {
    double ddetectordistancemm;
    double doscillationstartdeg;
    double doscillationenddeg;
    double domegadeg;  // axis positions at the start; the scanned axis reads 0
    double ddetectordeg;
    double dkappadeg;
    double dphideg;
    int16_t iscantype;  // 1 omega, 3 theta, 5 phi, 6 still, 0 unsupported
    double dalpha1ang;
    double dnormaloriginx;
    double dnormaloriginy;
    double dadetectorrotdeg[3];
};

// ---------------------------------------------------------------------------
// File layout constants.

const long MIVO_ASCII_HEADER_BYTES = 256;
const long MIVO_DATA_OFFSET_VER2 = 4608;
const long MIVO_DATA_OFFSET_VER3 = 5120;

// Byte layouts of the binary sections. Both put every field on a boundary of
// its own size, except 64-bit values (and records holding them):
// - MIVO_LAYOUT_PACKED puts those on 4-byte boundaries (the goniometer's
//   conversion factors at 364, dalpha1 at 564, dxorigininpix 660,
//   dyorigininpix 668, ddistanceinmm 708);
// - MIVO_LAYOUT_ALIGNED puts them on 8-byte boundaries, as the detector
//   software writes its files (the same fields at 368, 568, 664, 672, 712).
// The wavelength record takes 72 bytes in both. Each file is decoded in both
// layouts and ichooselayoutmivo picks one for all its sections.
enum mivo_layout { MIVO_LAYOUT_PACKED = 0, MIVO_LAYOUT_ALIGNED = 1 };

// Picks the layout whose goniometer values are believable. Judged: the
// conversion factors of axes 0 to 5 (magnitude below 1 rad/step), dalpha1
// (0.01 to 100 A), dxorigininpix and dyorigininpix (within +-1e6 pixels) and
// ddistanceinmm (0.1 to 1e5 mm); a value is plausible when it is exactly 0 or
// a normal finite number in its range. The layout with fewer implausible
// values wins (so one with any loses to one without); with as many, the one
// with more non-zero plausible values wins; a tie keeps the packed layout.
mivo_layout ichooselayoutmivo(const campar_gonio_tag* packed, const campar_gonio_tag* aligned);

// ---------------------------------------------------------------------------
// Functions.

int ireadimageheadermivo(const char* filename, iformats_header_tag* header, image_tag* image);
int ireadimage(const char* filename, iformats_header_tag* header, image_tag* image);
int iimagetomivoinfomivo(const image_tag* image, mivoinfo_fromimage_tag* info);
int ireadimageheadersimplemivo(const char* filename, int16_t* width, int16_t* height);
int ireadimagesimplemivo(const char* filename, int16_t width, int16_t height, int32_t* pixels);
int16_t iscantypefromanglesinsteps(const int32_t* startsteps, const int32_t* endsteps);

void ploadiformatsheaderdefault(iformats_header_tag* header);
int ireadasciiheader(FILE* file, iformats_header_tag* header);
int iinterpreteasciiheader(iformats_header_tag* header);
int iinterpreteasciiheaderver2(iformats_header_tag* header);
int iinterpreteasciiheaderver3(iformats_header_tag* header);

int ireadheaderver2(FILE* file, image_tag* image);
int ireadheaderver3(FILE* file, image_tag* image);
void ptransformgeneralver2tover3(const campar_general_tag* ver2, campar_general_tag* ver3);
void ptransformspecialver2tover3(const ver2_campar_special_tag* ver2, campar_special_tag* ver3);
void ptransformgoniover2tover3(const ver2_campar_gonio_tag* ver2, campar_gonio_tag* ver3);
void ptransformstatisticsver2tover3(const ver2_campar_statistics_tag* ver2, campar_statistics_tag* ver3);
void ptransformhistoryver2tover3(const image_history_tag* ver2, image_history_tag* ver3);
void ptestphianglever3(campar_gonio_tag* gonio);
void pcalculatecameraparameters(image_tag* image);

// Number of pixel values the file holds: dwnoofpoints x inoofimages of
// scurpar, or 0 when inoofimages is not positive.
uint64_t ipixelcountmivo(const image_tag* image);
// Checks, before any buffer is sized, that the file holds the pixel data the
// headers announce (pixel count, overflow counts, stream lengths); prints the
// reading message of ireadimage and returns 0 when it does not.
int icheckimagedatamivo(const char* filename, const iformats_header_tag* header, const image_tag* image);

// Bytes the file holds when whole: the headers and the pixel data they
// announce. -1 when the headers cannot be read or announce an impossible count.
long long iexpectedfilebytesmivo(const char* filename);

int ireadimageuncompressedsapphire(FILE* file, image_tag* image);
int ireadimagecompressedsapphire(FILE* file, iformats_header_tag* header, image_tag* image);
// Decodes n = ipixelcountmivo(image) pixels from the header's buffers into
// image->plpixel. Returns 0 when an escape code found its overflow queue
// already empty (that code is then taken as an ordinary difference).
int pimagedecompressionsapphire(image_tag* image, iformats_header_tag* header);

int icompareoption(const char* first, const char* second);

// Rounds half away from zero, saturating at the int32 range. Kept in a
// namespace: the C library's ::lround(double) has the same signature.
namespace Mivo {
int32_t lround(double value);
}

#endif
