// Oxford Diffraction module: header records, then the pixel data (plain or
// TY1-compressed) into a buffer sized the way the image reader sizes it.
#include <memory>
#include <vector>

#include "Mivo.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qfuzz::ScratchFile file(".img");
    const char* path = file.write(data, size);
    iformats_header_tag header;
    auto image = std::make_unique<image_tag>();
    if (ireadimageheadermivo(path, &header, image.get()) != 1)
        return 0;
    mivoinfo_fromimage_tag info;
    iimagetomivoinfomivo(image.get(), &info);
    if (!icheckimagedatamivo(path, &header, image.get()))
        return 0;
    std::vector<int32_t> pixels(static_cast<size_t>(ipixelcountmivo(image.get())));
    image->plpixel = pixels.data();
    ireadimage(path, &header, image.get());
    return 0;
}
