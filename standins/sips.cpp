// Stand-in for macOS's `sips`, in the modes the app uses:
//   sips -g pixelWidth -g pixelHeight FILE   prints FILE's size
//   sips -c HEIGHT WIDTH FILE                crops to the centre, in place
//                                            (a side longer than the image's
//                                            stays as it is)
//   sips -z HEIGHT WIDTH FILE                resamples to exactly that size
//   sips -Z SIDE FILE                        resamples, aspect kept, so the
//                                            longer side is SIDE
// `--out PATH` writes the result there instead of over FILE. The image keeps
// its format: a JPEG stays a JPEG whatever its name says.
//
// Images are decoded and encoded by ImageMagick's library, linked in: the
// bytes are handed over as a blob, so a file's name never picks a coder.
//
// Environment:
//   TALLOX_SIPS_SCENARIO  JSON file {"rules": [RULE, ...]}. The first rule
//                         whose "match" (a list of strings) is a prefix of
//                         the arguments applies: it prints "stdout"/"stderr",
//                         waits "sleep_ms" or "hang"s; with "exit" the tool
//                         ends with that status before touching any file (so
//                         {"match": ["-Z"], "exit": 0} succeeds without
//                         writing), without it the normal behaviour follows.
//   TALLOX_SIPS_LOG       file that gets one JSON line per call:
//                         {"args": [...]}

#include "standin.h"

#include "platform/fs.h"

#include <wand/MagickWand.h>

#include <algorithm>
#include <charconv>
#include <variant>

using standin::put;

namespace {

using Args = std::vector<std::string>;

struct Request {
    Args get;                                        // -g keys, in order
    std::optional<std::pair<size_t, size_t>> crop;   // -c height width
    std::optional<std::pair<size_t, size_t>> resize; // -z height width
    std::optional<size_t> fit;                       // -Z side
    std::string out;                                 // --out
    std::string file;
};

int usage(const std::string& problem)
{
    put(stderr, "Error: " + problem + "\nTry 'sips --help' for help using this tool\n");
    return 13;
}

std::optional<size_t> pixels(const std::string& text)
{
    size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 100000)
        return std::nullopt;
    return value;
}

// The request, or the usage error's exit status.
std::variant<Request, int> parse(const Args& args)
{
    Request r;
    Args files;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        auto need = [&](size_t n) { return i + n < args.size(); };
        if (a == "-g" || a == "--getProperty") {
            if (!need(1))
                return usage("-g needs a property key");
            r.get.push_back(args[++i]);
        } else if (a == "-c" || a == "--cropToHeightWidth" || a == "-z" || a == "--resampleHeightWidth") {
            if (!need(2))
                return usage(a + " needs a height and a width");
            auto h = pixels(args[i + 1]);
            auto w = pixels(args[i + 2]);
            if (!h || !w)
                return usage("invalid size " + args[i + 1] + " " + args[i + 2]);
            (a == "-c" || a == "--cropToHeightWidth" ? r.crop : r.resize) = std::pair{*h, *w};
            i += 2;
        } else if (a == "-Z" || a == "--resampleHeightWidthMax") {
            if (!need(1))
                return usage("-Z needs a size");
            r.fit = pixels(args[++i]);
            if (!r.fit)
                return usage("invalid size " + args[i]);
        } else if (a == "-o" || a == "--out") {
            if (!need(1))
                return usage("--out needs a path");
            r.out = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 1)
        return usage(files.empty() ? "no file was specified" : "one file at a time, please");
    r.file = files[0];
    return r;
}

// Owns the wand and ImageMagick's set-up for the tool's one image.
class Image {
public:
    Image()
    {
        MagickWandGenesis();
        // One thread: the images are small, and the library's OpenMP workers
        // are invisible to the thread sanitizer the tests run under.
        MagickSetResourceLimit(ThreadResource, 1);
        m_wand = NewMagickWand();
    }
    ~Image()
    {
        DestroyMagickWand(m_wand);
        MagickWandTerminus();
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    MagickWand* wand() const { return m_wand; }

    std::string error() const
    {
        ExceptionType severity;
        char* text = MagickGetException(m_wand, &severity);
        std::string out = text ? text : "unknown error";
        MagickRelinquishMemory(text);
        return out;
    }

    std::string format() const
    {
        char* f = MagickGetImageFormat(m_wand);
        std::string out = f ? f : "";
        MagickRelinquishMemory(f);
        return out;
    }

    // The image in `format`, empty when ImageMagick gives up.
    std::string encode(const std::string& format) const
    {
        MagickSetImageFormat(m_wand, format.c_str());
        size_t length = 0;
        unsigned char* blob = MagickGetImageBlob(m_wand, &length);
        std::string out(reinterpret_cast<const char*>(blob), blob ? length : 0);
        MagickRelinquishMemory(blob);
        return out;
    }

private:
    MagickWand* m_wand = nullptr;
};

int fail(const std::string& file, const std::string& why)
{
    put(stderr, "Error: " + file + ": " + why + "\n");
    return 1;
}

int run(const Request& r)
{
    auto bytes = fs::read_file(r.file);
    if (!bytes)
        return fail(r.file, bytes.error());
    Image image;
    MagickWand* w = image.wand();
    if (bytes->empty() || MagickReadImageBlob(w, bytes->data(), bytes->size()) == MagickFalse)
        return fail(r.file, "the file is not an image");
    const std::string format = image.format();
    const auto shown = std::filesystem::absolute(r.file).string();

    put(stdout, shown + "\n");
    for (const auto& key : r.get) {
        if (key == "pixelWidth")
            put(stdout, "  pixelWidth: " + std::to_string(MagickGetImageWidth(w)) + "\n");
        else if (key == "pixelHeight")
            put(stdout, "  pixelHeight: " + std::to_string(MagickGetImageHeight(w)) + "\n");
        else
            put(stdout, "  " + key + ": <nil>\n");
    }
    if (!r.crop && !r.resize && !r.fit)
        return 0;

    if (r.crop) {
        size_t width = MagickGetImageWidth(w), height = MagickGetImageHeight(w);
        size_t ch = std::min(r.crop->first, height), cw = std::min(r.crop->second, width);
        if (MagickCropImage(w, cw, ch, ssize_t((width - cw) / 2), ssize_t((height - ch) / 2)) == MagickFalse)
            return fail(r.file, image.error());
        MagickSetImagePage(w, cw, ch, 0, 0);
    }
    if (r.fit) {
        double width = double(MagickGetImageWidth(w)), height = double(MagickGetImageHeight(w));
        double scale = double(*r.fit) / std::max(width, height);
        size_t nw = std::max<size_t>(1, size_t(width * scale + 0.5));
        size_t nh = std::max<size_t>(1, size_t(height * scale + 0.5));
        if (MagickResizeImage(w, nw, nh, LanczosFilter, 1.0) == MagickFalse)
            return fail(r.file, image.error());
    }
    if (r.resize && MagickResizeImage(w, r.resize->second, r.resize->first, LanczosFilter, 1.0) == MagickFalse)
        return fail(r.file, image.error());

    auto encoded = image.encode(format);
    const auto& target = r.out.empty() ? r.file : r.out;
    if (encoded.empty() || !standin::write_file(target, encoded))
        return fail(target, "cannot write the image");
    if (!r.out.empty())
        put(stdout, "  " + std::filesystem::absolute(r.out).string() + "\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Args args(argv + 1, argv + argc);
    standin::append_log_line("TALLOX_SIPS_LOG", json{{"args", args}});
    json scenario = standin::load_scenario("TALLOX_SIPS_SCENARIO");
    if (auto status = standin::apply_rule(scenario, args); status && *status >= 0)
        return *status;

    auto parsed = parse(args);
    if (auto* status = std::get_if<int>(&parsed))
        return *status;
    return run(std::get<Request>(parsed));
}
