/*
 * Test helpers built on MagickWand. image renders a solid-colour picture of a given format and
 * size into bytes, and decode reads bytes back into format, width and height. Each call makes its
 * own Wand, which starts the library, limits it to one thread and owns one MagickWand that is
 * freed when the call ends.
 */
#include "marketing_env.h"

#include <wand/MagickWand.h>

namespace marketing_test {

namespace {

struct Wand {
    Wand()
    {
        MagickWandGenesis();
        // One thread: the library's OpenMP workers are invisible to the
        // thread sanitizer, which would report their hand-offs as races.
        MagickSetResourceLimit(ThreadResource, 1);
        wand = NewMagickWand();
    }
    ~Wand() { DestroyMagickWand(wand); }
    MagickWand* wand;
};

} // namespace

std::string image(const char* format, uint32_t width, uint32_t height)
{
    Wand w;
    PixelWand* colour = NewPixelWand();
    PixelSetColor(colour, "#3366cc");
    MagickNewImage(w.wand, width, height, colour);
    DestroyPixelWand(colour);
    MagickSetImageFormat(w.wand, format);
    size_t length = 0;
    unsigned char* blob = MagickGetImageBlob(w.wand, &length);
    // A null blob becomes an empty string. Releasing it still runs, and the library's release
    // function is given the pointer either way.
    std::string out(reinterpret_cast<const char*>(blob), blob ? length : 0);
    MagickRelinquishMemory(blob);
    return out;
}

std::optional<Decoded> decode(const std::string& bytes)
{
    Wand w;
    // Empty input returns nullopt without asking the library to read it.
    if (bytes.empty() || MagickReadImageBlob(w.wand, bytes.data(), bytes.size()) == MagickFalse)
        return std::nullopt;
    char* format = MagickGetImageFormat(w.wand);
    // A null format name becomes "" so that Decoded always holds a string.
    Decoded d{format ? format : "", uint32_t(MagickGetImageWidth(w.wand)), uint32_t(MagickGetImageHeight(w.wand))};
    MagickRelinquishMemory(format);
    return d;
}

} // namespace marketing_test
