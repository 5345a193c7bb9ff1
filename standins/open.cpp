// Stand-in for macOS's `open`.
//   open -a Simulator        brings up the Simulator app: nothing to do here
//   open [-t|-R|...] TARGET  hands the URL or path to xdg-open when a display
//                            and xdg-open exist; otherwise does nothing
// It always exits 0 once it has arguments, as the real tool does for the
// uses the app makes of it. With no arguments it prints usage and exits 1.
//
// Environment:
//   TALLOX_OPEN_LOG  file that gets one JSON line per call, the array of its
//                    arguments
//   TALLOX_OPEN_HANG when set, every call logs itself and then never ends,
//                    as an `open` whose handler does not answer

#include "standin.h"

#include "platform/paths.h"
#include "platform/process_testing.h"

#include <unistd.h>

using standin::put;

namespace {

bool on_path(const std::string& program)
{
    std::string path = paths::env("PATH");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        put(stderr,
            "Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-h] [-s "
            "<partial SDK name>]"
            "[-b <bundle identifier>] [-a <application>] [-u URL] "
            "[filenames] [--args arguments]\n");
        return 1;
    }
    standin::append_log_line("TALLOX_OPEN_LOG", standin::argv_json(argc, argv));
    if (!paths::env("TALLOX_OPEN_HANG").empty())
        for (;;)
            ::pause();

    std::vector<std::string> targets;
    bool application = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--args")
            break;
        if (a == "-a" || a == "-b" || a == "-s") {
            application = true;
            ++i;
        } else if (a == "-u" && i + 1 < argc) {
            targets.push_back(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            continue;
        } else {
            targets.push_back(a);
        }
    }
    // An application of its own (the Simulator) has no Linux counterpart.
    if (application && targets.empty())
        return 0;

    bool display = !paths::env("DISPLAY").empty() || !paths::env("WAYLAND_DISPLAY").empty();
    if (!display || !on_path("xdg-open"))
        return 0;
    process::Options options;
    options.streams = process::Streams::Inherited;
    options.own_group = true;
    for (auto& target : targets)
        (void)process::spawn({"xdg-open", target},
                             options); // not waited for: open returns at once
    return 0;
}
