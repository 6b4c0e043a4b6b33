// Oxford module, binary header sections: field-by-field decoding in both
// byte layouts, the choice between them (see mivo_layout in Mivo.h), and the
// conversion of version-2 records to version 3. Nothing outside this file
// knows that two layouts exist.
#include "Mivo.h"
#include "mivo_shared.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using Mivo::SectionSizes;
using Mivo::kSectionsVer2;
using Mivo::kSectionsVer3;

namespace {

// Reads the fields of one section in order, placing each where the layout
// puts it. Offsets count from the start of the section; fields past its
// stored part (`stored` bytes at most) read as 0.
class SectionReader {
public:
    // size_ is the smaller of the bytes read and the stored limit, so a limit can only shorten the
    // section. The layout only decides how wide values are aligned.
    SectionReader(const std::vector<unsigned char>& bytes, mivo_layout layout, size_t stored = SIZE_MAX)
        : data_(bytes.data()), size_(std::min(bytes.size(), stored)), aligned_(layout == MIVO_LAYOUT_ALIGNED)
    {
    }

    // Aligns, then copies sizeof(T) bytes only when they lie fully inside the section; otherwise
    // the value stays zero. The position advances either way, so later offsets stay the same and
    // every later field also reads zero.
    template <typename T>
    T take()
    {
        align(sizeof(T));
        T value{};
        // Testing pos_ <= size_ first keeps size_ - pos_ from wrapping.
        if (pos_ <= size_ && sizeof(T) <= size_ - pos_)
            memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    // Each element goes through take<T>, so elements get the same alignment as single fields.
    template <typename T, size_t N>
    void take(T (&values)[N])
    {
        for (T& value : values)
            value = take<T>();
    }

    // Start or end of a record whose widest member has `bytes` bytes.
    void align(size_t bytes)
    {
        // In the packed layout, members wider than 4 bytes align only to 4. At position 12, a
        // double stays at 12 when packed but moves to 16 when aligned. At position 13, an int16_t
        // moves to 14 in both layouts.
        const size_t boundary = bytes > 4 && !aligned_ ? 4 : bytes;
        pos_ = (pos_ + boundary - 1) / boundary * boundary;
    }

    size_t offset() const { return pos_; }
    // May move past the stored bytes; later take calls then return zeros.
    void seek(size_t offset) { pos_ = offset; }

private:
    const unsigned char* data_;
    size_t size_;
    bool aligned_;
    size_t pos_ = 0;
};

// Aligning to 4 at both ends makes the nested record start and end on a 4-byte boundary in both
// layouts, like a record whose widest member is 4 bytes.
void decodeWorkingPars(SectionReader& r, ccdhead_workingpars_tag* w)
{
    r.align(4);
    w->bfwinsizex = r.take<uint8_t>();
    w->bfwinsizey = r.take<uint8_t>();
    w->bfbx = r.take<uint8_t>();
    w->bfby = r.take<uint8_t>();
    w->bfmodebits = r.take<uint8_t>();
    w->bfreserved = r.take<uint8_t>();
    w->wreserved = r.take<uint16_t>();
    w->dwintegrationtimeinms = r.take<uint32_t>();
    r.take(w->b);
    r.take(w->wageneralheadworkingpars);
    r.align(4);
}

// The general parameters have one layout in both header versions.
void decodeGeneral(SectionReader& r, campar_general_tag* g)
{
    // Seventeen int16_t fields fill 34 bytes, so the following 4-byte count is padded to offset 36
    // in either layout.
    g->ibx = r.take<int16_t>();
    g->iby = r.take<int16_t>();
    g->ix1 = r.take<int16_t>();
    g->iy1 = r.take<int16_t>();
    g->ix2 = r.take<int16_t>();
    g->iy2 = r.take<int16_t>();
    g->ikmtime = r.take<int16_t>();
    g->imode = r.take<int16_t>();
    g->iinttime = r.take<int16_t>();
    g->iyb = r.take<int16_t>();
    g->iyt = r.take<int16_t>();
    g->ixw = r.take<int16_t>();
    g->iyw = r.take<int16_t>();
    g->inx = r.take<int16_t>();
    g->iny = r.take<int16_t>();
    g->ixl = r.take<int16_t>();
    g->ixr = r.take<int16_t>();
    g->dwnoofpoints = r.take<uint32_t>();
    g->inoofimages = r.take<int16_t>();
    decodeWorkingPars(r, &g->sccdheadworkingpars);
    r.take(g->lageneral);
    r.take(g->dageneral);
}

void decodeVector(SectionReader& r, vector3x1_tag* v)
{
    // Aligning to 8 gives an 8-byte boundary only in the aligned layout; the packed layout uses 4.
    r.align(8);
    r.take(v->dvec);
    v->dlength = r.take<double>();
}

void decodeMatrix(SectionReader& r, matrix3x3_tag* m)
{
    r.align(8);
    for (auto& row : m->dmat)
        r.take(row);
    m->ddeterminant = r.take<double>();
}

void decodeUnwarp(SectionReader& r, unwarp_layerdescription_tag* u)
{
    // The closing align(8) pads the record to a multiple of 8 in the aligned layout, so the field
    // after the record lands where it would in an array of such records.
    r.align(8);
    decodeVector(r, &u->svecp);
    decodeVector(r, &u->svecv1);
    decodeVector(r, &u->svecv2);
    decodeVector(r, &u->svecps);
    decodeVector(r, &u->svecpe);
    u->dresangstroem = r.take<double>();
    u->dscale = r.take<double>();
    u->dcurrentrunscale = r.take<double>();
    u->dwnx = r.take<uint32_t>();
    u->dwny = r.take<uint32_t>();
    u->dwunits = r.take<uint32_t>();
    r.take(u->clayername);
    r.take(u->lageneral);
    r.take(u->dageneral);
    r.align(8);
}

// The first 88 bytes of the special parameters, alike in both versions.
template <typename Special>
void decodeSpecialStart(SectionReader& r, Special* s)
{
    s->isbx = r.take<int16_t>();
    s->isby = r.take<int16_t>();
    s->isnx = r.take<int16_t>();
    s->isny = r.take<int16_t>();
    s->isx2 = r.take<int16_t>();
    s->isy2 = r.take<int16_t>();
    s->dwnoofpointsbinned = r.take<uint32_t>();
    s->imaximagesperscan = r.take<int16_t>();
    s->dwmemoryrequired = r.take<uint32_t>();
    s->dwmemoryfree = r.take<uint32_t>();
    s->dwmemoryallocated = r.take<uint32_t>();
    s->dwdiskspaceperimage = r.take<uint32_t>();
    s->dwfreediskspace = r.take<uint32_t>();
    s->bdarkcorrectionswitch = r.take<uint8_t>();
    s->bfloodfieldcorrectionswitch = r.take<uint8_t>();
    s->bspikesuppressionswitch = r.take<uint8_t>();
    s->iax1 = r.take<int16_t>();
    s->iax2 = r.take<int16_t>();
    s->iay1 = r.take<int16_t>();
    s->iay2 = r.take<int16_t>();
    s->iaxw = r.take<int16_t>();
    s->iayw = r.take<int16_t>();
    s->dsystemgain = r.take<double>();
    s->ddarksignal = r.take<double>();
    s->dreadnoiserms = r.take<double>();
    s->dcorrelationfactor = r.take<double>();
}

void decodeSpecial(SectionReader& r, campar_special_tag* s)
{
    decodeSpecialStart(r, s);
    // From here on the version-3 record differs from version 2: a step time, the unwarp
    // description, then the overflow and exposure settings.
    s->dwccdsteptimeforstepscaninms = r.take<uint32_t>();
    s->iisunwarplayer = r.take<int16_t>();
    decodeUnwarp(r, &s->sunwarplayerdescription);
    s->ioverflowflag = r.take<int16_t>();
    s->ioverflowafterremeasureflag = r.take<int16_t>();
    s->inumofdarkcurrentimages = r.take<int16_t>();
    s->inumofmultipleimages = r.take<int16_t>();
    s->loverflowthreshold = r.take<int32_t>();
    s->dexposuretimeinsec = r.take<double>();
    s->doverflowtimeinsec = r.take<double>();
    s->doverflowfilter = r.take<double>();
    s->dmachineerror = r.take<double>();
    s->dsigmamultiplier = r.take<double>();
    s->dkkmparameter = r.take<double>();
    r.take(s->lageneral);
    r.take(s->dageneral);
}

void decodeVer2Special(SectionReader& r, ver2_campar_special_tag* s)
{
    decodeSpecialStart(r, s);
    ver2_ccdhead_setup_tag& h = s->sccdheadsetup;
    // Seventeen 16-bit head setup values follow the common start in exactly this order.
    for (uint16_t* w : {&h.PB0, &h.PB1, &h.PB2, &h.PB3, &h.PB4, &h.PB5, &h.PB6, &h.PB7, &h.PB4MPP, &h.BB0,
                        &h.BB1, &h.BB2, &h.BB3, &h.NB0, &h.NB1, &h.NB2, &h.NB3})
        *w = r.take<uint16_t>();
    r.take(h.A);
    r.take(h.wageneralheadsetup);
    r.take(s->lageneral);
    r.take(s->dageneral);
}

void decodeWavelength(SectionReader& r, wavelength_tag* w)
{
    r.align(8);
    // Records the start so the seek below always places the next field 72 bytes after it, however
    // many bytes the fields above covered.
    const size_t start = r.offset();
    w->dalpha1 = r.take<double>();
    w->dalpha2 = r.take<double>();
    w->dalpha12 = r.take<double>();
    w->dbeta1 = r.take<double>();
    w->iwavelengthtype = r.take<int16_t>();
    r.take(w->daemergency);
    r.seek(start + 72);
}

void decodeGonio(SectionReader& r, campar_gonio_tag* g)
{
    // Version-3 goniometer order: the time stamp and file name first, then the per-axis step
    // arrays, the beams, the wavelength record, the detector geometry, the two matrices and the
    // step times.
    r.take(g->ctimestamp);
    r.take(g->cgridpatternfilename);
    r.take(g->lastartanglesinsteps_qq);
    r.take(g->laendanglesinsteps_qq);
    r.take(g->daconversionfactorsteptorad_qq);
    g->w_obsoletedontuse_isslowon = r.take<uint16_t>();
    r.take(g->wa_obsoletedontuse_steptimeinmusec_qq);
    r.take(g->lazerocorrectionsetupinsteps_qq);
    r.take(g->lazerocorrectionsoftinsteps_qq);
    g->dbeam2indeg = r.take<double>();
    g->dbeam3indeg = r.take<double>();
    decodeWavelength(r, &g->swavelength);
    r.take(g->dadetectorrotindeg);
    g->dxorigininpix = r.take<double>();
    g->dyorigininpix = r.take<double>();
    g->dalphaindeg = r.take<double>();
    g->dbetaindeg = r.take<double>();
    g->dgammaindeg = r.take<double>();
    g->ddeltaindeg = r.take<double>();
    g->ddistanceinmm = r.take<double>();
    decodeMatrix(r, &g->submatrix);
    decodeMatrix(r, &g->summatrix);
    r.take(g->dwasteptimeinmusec_qq);
    r.take(g->dageneral);
}

void decodeVer2Gonio(SectionReader& r, ver2_campar_gonio_tag* g)
{
    r.take(g->ctimestamp);
    r.take(g->cgridpatternfilename);
    r.take(g->lastartanglesinsteps);
    r.take(g->laendanglesinsteps);
    r.take(g->daconversionfactorsteptorad);
    g->wisslowon = r.take<uint16_t>();
    r.take(g->wasteptimeinmusec);
    r.take(g->lazerocorrectionsetupinsteps);
    r.take(g->lazerocorrectionsoftinsteps);
    g->dbeam2indeg = r.take<double>();
    g->dbeam3indeg = r.take<double>();
    // The version-2 wavelength record is decoded inline: a float where version 3 has a double,
    // then two 16-bit values, and no seek.
    ver2_wavelength_tag& w = g->sver2wavelength;
    r.align(8);
    w.dalpha1 = r.take<double>();
    w.dalpha2 = r.take<double>();
    w.dalpha12 = r.take<double>();
    w.fbeta1 = r.take<float>();
    w.iwavelengthtype = r.take<int16_t>();
    w.idummy = r.take<int16_t>();
    r.take(g->dadetectorrotindeg);
    g->dxorigininpix = r.take<double>();
    g->dyorigininpix = r.take<double>();
    g->dalphaindeg = r.take<double>();
    g->dbetaindeg = r.take<double>();
    g->ddistanceinmm = r.take<double>();
    decodeMatrix(r, &g->submatrix);
    decodeMatrix(r, &g->summatrix);
    r.take(g->lageneral);
    r.take(g->dageneral);
}

void decodeCcdStatistics(SectionReader& r, ccdstatistics_tag* s)
{
    // Aligning to 8 here puts the 64-bit sum and the doubles on 8-byte boundaries in the aligned
    // layout.
    r.align(8);
    s->lmin = r.take<int32_t>();
    s->lmax = r.take<int32_t>();
    s->l64sum = r.take<int64_t>();
    s->dsum = r.take<double>();
    s->daverage = r.take<double>();
    s->dsigmasq = r.take<double>();
    s->dskew = r.take<double>();
}

void decodeStatistics(SectionReader& r, campar_statistics_tag* s)
{
    decodeCcdStatistics(r, &s->sall);
    decodeCcdStatistics(r, &s->shigh);
    decodeCcdStatistics(r, &s->slow);
    // Every quadrant goes through the same decoder, so each starts on its own aligned boundary.
    for (ccdstatistics_tag& quadrant : s->saquadrant)
        decodeCcdStatistics(r, &quadrant);
    // The double array comes before the long array in this section, so the order here follows the
    // file.
    r.take(s->dageneral);
    r.take(s->lageneral);
}

void decodeVer2Statistics(SectionReader& r, ver2_campar_statistics_tag* s)
{
    // Version 2 has a single statistics block, with its sum split into two 32-bit halves.
    s->lmin = r.take<int32_t>();
    s->lmax = r.take<int32_t>();
    s->dwsumlow = r.take<uint32_t>();
    s->dwsumhigh = r.take<uint32_t>();
    s->daverage = r.take<double>();
    s->dsigmasq = r.take<double>();
    r.take(s->dageneral);
    r.take(s->lageneral);
}

void decodeHistory(SectionReader& r, image_history_tag* h)
{
    r.take(h->cevent);
}

// Plausible: exactly 0, or a normal finite number with low <= value <= high.
bool plausible(double value, double low, double high)
{
    return value == 0.0 || (std::isnormal(value) && value >= low && value <= high);
}

struct LayoutScore {
    int implausible = 0;
    int nonzero = 0;  // non-zero plausible values
};

// Judges ten goniometer values, namely six conversion factors, the first wavelength, both origins
// and the distance; the other decoded fields do not count.
LayoutScore scoreLayout(const campar_gonio_tag& g)
{
    LayoutScore score;
    auto judge = [&score](double value, double low, double high) {
        if (!plausible(value, low, high))
            ++score.implausible;
        else if (value != 0.0)
            ++score.nonzero;
    };
    // Conversion factors: magnitude strictly below 1 rad per step.
    const double belowOne = std::nextafter(1.0, 0.0);
    for (int axis = 0; axis < 6; ++axis)
        judge(g.daconversionfactorsteptorad_qq[axis], -belowOne, belowOne);
    judge(g.swavelength.dalpha1, 0.01, 100.0);
    judge(g.dxorigininpix, -1e6, 1e6);
    judge(g.dyorigininpix, -1e6, 1e6);
    judge(g.ddistanceinmm, 0.1, 1e5);
    return score;
}

// The five sections' bytes, read in file order.
struct SectionBytes {
    std::vector<unsigned char> general, special, gonio, statistics, history;
};

// Reads the sections in fixed order, and the && chain stops at the first short read, leaving the
// later sections unread.
bool readSections(FILE* file, const SectionSizes& sizes, SectionBytes& bytes)
{
    auto read = [file](std::vector<unsigned char>& section, long size) {
        section.resize(static_cast<size_t>(size));
        return fread(section.data(), 1, section.size(), file) == section.size();
    };
    return read(bytes.general, sizes.general) && read(bytes.special, sizes.special) &&
           read(bytes.gonio, sizes.gonio) && read(bytes.statistics, sizes.statistics) &&
           read(bytes.history, sizes.history);
}

// Version-3 records of one file, as decoded in one layout.
struct Ver3Records {
    campar_general_tag general;
    campar_special_tag special;
    campar_gonio_tag gonio;
    campar_statistics_tag statistics;
    image_history_tag history;
};

// Each section gets its own reader, so offsets restart at 0 per section and a misaligned field in
// one section cannot shift the next.
void decodeVer3(const SectionBytes& bytes, mivo_layout layout, Ver3Records& out)
{
    SectionReader general(bytes.general, layout);
    decodeGeneral(general, &out.general);
    SectionReader special(bytes.special, layout);
    decodeSpecial(special, &out.special);
    // Version-3 files store the goniometer record without its last value.
    SectionReader gonio(bytes.gonio, layout, layout == MIVO_LAYOUT_ALIGNED ? 992 : 988);
    // With the stored limit applied, fields past those bytes read as zero.
    decodeGonio(gonio, &out.gonio);
    SectionReader statistics(bytes.statistics, layout);
    decodeStatistics(statistics, &out.statistics);
    SectionReader history(bytes.history, layout);
    decodeHistory(history, &out.history);
}

// Decodes version-2 sections in one layout and converts them to version 3.
void decodeVer2(const SectionBytes& bytes, mivo_layout layout, Ver3Records& out)
{
    // Value-initialized so the conversion functions never copy indeterminate bytes.
    campar_general_tag general = {};
    ver2_campar_special_tag special = {};
    ver2_campar_gonio_tag gonio = {};
    ver2_campar_statistics_tag statistics = {};
    image_history_tag history = {};
    SectionReader generalReader(bytes.general, layout);
    decodeGeneral(generalReader, &general);
    SectionReader specialReader(bytes.special, layout);
    decodeVer2Special(specialReader, &special);
    SectionReader gonioReader(bytes.gonio, layout);
    decodeVer2Gonio(gonioReader, &gonio);
    SectionReader statisticsReader(bytes.statistics, layout);
    decodeVer2Statistics(statisticsReader, &statistics);
    SectionReader historyReader(bytes.history, layout);
    decodeHistory(historyReader, &history);
    // The conversions run after all decoding, turning each version-2 record into its version-3
    // form in out.
    ptransformgeneralver2tover3(&general, &out.general);
    ptransformspecialver2tover3(&special, &out.special);
    ptransformgoniover2tover3(&gonio, &out.gonio);
    ptransformstatisticsver2tover3(&statistics, &out.statistics);
    ptransformhistoryver2tover3(&history, &out.history);
}

// Reads the sections, decodes them in both layouts and keeps the chosen one.
bool readHeaderSections(FILE* file, const SectionSizes& sizes,
                        void (*decode)(const SectionBytes&, mivo_layout, Ver3Records&), image_tag* image)
{
    SectionBytes bytes;
    if (!readSections(file, sizes, bytes))
        return false;
    // The two candidate sets are allocated on the heap and value-initialized; if allocation fails
    // the read fails.
    std::unique_ptr<Ver3Records[]> candidates(new (std::nothrow) Ver3Records[2]());
    if (!candidates)
        return false;
    // Both layouts decode the same bytes, and only the goniometer scores decide which set is kept.
    decode(bytes, MIVO_LAYOUT_PACKED, candidates[MIVO_LAYOUT_PACKED]);
    decode(bytes, MIVO_LAYOUT_ALIGNED, candidates[MIVO_LAYOUT_ALIGNED]);
    const Ver3Records& chosen =
        candidates[ichooselayoutmivo(&candidates[MIVO_LAYOUT_PACKED].gonio, &candidates[MIVO_LAYOUT_ALIGNED].gonio)];
    // Only these five records of the image are replaced.
    image->scurpar = chosen.general;
    image->sspecialpar = chosen.special;
    image->sgoniopar = chosen.gonio;
    image->sstatisticspar = chosen.statistics;
    image->simagehistory = chosen.history;
    return true;
}

}  // namespace

// The general record has the same layout in both versions. A zero image count becomes 1, so
// ipixelcountmivo does not return 0 for it.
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

// Clears the target first, so fields that exist only in version 3 stay zero, such as the unwarp
// description and the overflow and exposure settings. The version-2 head setup values are dropped.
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

// Copies four axes; any further axis entries of the version-3 arrays stay zero from the memset.
// With the slow flag set, step times are multiplied by 16, so 250 becomes 4000.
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
    // The version-2 float is widened to double.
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

// Rebuilds the 64-bit sum from its halves: high 1 and low 5 give 4294967301. All version-3
// statistics except the overall block stay zero.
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

// Works on axis index 3. When start and end differ by exactly one full turn in steps, the end is
// set equal to the start. The turn in steps is the constant divided by the factor, rounded by
// Mivo::lround, times 360; a quotient of 100 gives 36000 steps, so start 0 with end 36000 becomes
// end 0.
void ptestphianglever3(campar_gonio_tag* gonio)
{
    const int phi = 3;
    const int64_t start = gonio->lastartanglesinsteps_qq[phi];
    const int64_t end = gonio->laendanglesinsteps_qq[phi];
    const double factor = gonio->daconversionfactorsteptorad_qq[phi];
    // The negated comparison also skips factors that are NaN, zero or negative.
    if (start == end || !(factor > 2.220446049250313e-16))
        return;
    const int64_t turnInSteps = static_cast<int64_t>(Mivo::lround(0.01745329252165518 / factor)) * 360;
    if (std::llabs(start - end) == turnInSteps)
        gonio->laendanglesinsteps_qq[phi] = gonio->lastartanglesinsteps_qq[phi];
}

// Returns the layout with fewer implausible values, so packed 3 against aligned 1 picks aligned. A
// tie goes to more non-zero plausible values, and a full tie goes to the packed layout.
mivo_layout ichooselayoutmivo(const campar_gonio_tag* packed, const campar_gonio_tag* aligned)
{
    const LayoutScore p = scoreLayout(*packed);
    const LayoutScore a = scoreLayout(*aligned);
    // Real files carry an infinite factor for an unused axis, so a layout
    // with implausible values can still be the right one: fewer of them wins.
    if (a.implausible != p.implausible)
        return a.implausible < p.implausible ? MIVO_LAYOUT_ALIGNED : MIVO_LAYOUT_PACKED;
    return a.nonzero > p.nonzero ? MIVO_LAYOUT_ALIGNED : MIVO_LAYOUT_PACKED;
}

// The stream must be positioned at the first header section. After decoding, a zero image count
// becomes 1 and the phi axis is checked for a full-turn scan.
int ireadheaderver3(FILE* file, image_tag* image)
{
    if (!readHeaderSections(file, kSectionsVer3, decodeVer3, image))
        return 0;
    if (image->scurpar.inoofimages == 0)
        image->scurpar.inoofimages = 1;
    ptestphianglever3(&image->sgoniopar);
    return 1;
}

int ireadheaderver2(FILE* file, image_tag* image)
{
    // Here the image count is fixed inside the general conversion, and no phi check is made.
    return readHeaderSections(file, kSectionsVer2, decodeVer2, image) ? 1 : 0;
}
