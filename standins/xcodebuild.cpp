// Stand-in for Xcode's `xcodebuild`: build, archive and -exportArchive. It
// compiles nothing: it reads the workspace beside the project file, prints
// output shaped like the real tool's, and on success creates the product
// folder with an app bundle (Info.plist, a stub executable) where the real
// build would put it. An archive becomes a .xcarchive folder holding that
// bundle; an export reads the options plist (method, teamID, destination)
// and writes NAME.ipa into the export folder, or with the destination
// "upload" only reports the upload.
//
// A source line holding Swift's `#error("message")` makes the build fail with
// a compiler error in Xcode's format and the failed-commands section;
// `#warning("message")` prints a warning. Source lines near a diagnostic are
// echoed, as the real tool does.
//
// Environment:
//   TALLOX_XCODEBUILD_SCENARIO  JSON file steering the run (all keys optional):
//       "stdout" / "stdout_file"  replaces the generated standard output
//                                 (no product is made unless "make_product")
//       "stderr" / "stderr_file"  printed to standard error
//       "make_product"            create the product even with literal stdout
//       "signing"                 "no_profiles" or "no_certificate": a device
//                                 build fails with that signing error
//       "filler_lines"            extra compile-note lines before the result
//       "crlf"                    end generated lines with CR LF
//       "sleep_ms" / "hang"       wait (or never end) after printing
//       "exit"                    exit status (default 0, or 65 on failure)
//       "archive" / "export"      an object steering that action alone, with
//                                 the keys "stdout", "stderr", "sleep_ms",
//                                 "hang" and "exit" (a non-zero exit fails it
//                                 before anything is written), and
//                                 "ready_file": written once the outputs are
//                                 out; "export" also takes "no_ipa": succeed
//                                 without an .ipa
//   TALLOX_XCODEBUILD_LOG       file that gets one JSON line per call: the
//                               array of arguments

#include "standin.h"

#include "platform/fs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

namespace stdfs = std::filesystem;
using standin::put;

namespace {

// One parsed command line, split by the shape of each argument as parse decides it.
struct Invocation {
    // Options that take the next argument, by name; a repeated option keeps its last value.
    std::map<std::string, std::string> options;                // "-project" -> value
    // Build settings given as KEY=VALUE. They are kept in order because they are echoed back in
    // that order, and duplicates are all kept.
    std::vector<std::pair<std::string, std::string>> settings; // KEY=VALUE in order
    // Bare words such as build or archive; main acts on the last one.
    std::vector<std::string> actions;
    // Other dash arguments, such as -version, -runFirstLaunch and -exportArchive, and a valued
    // option left without a value.
    std::vector<std::string> flags;
};

// The options whose value is the next argument; any other dash argument is a flag.
const std::vector<std::string> k_valued = {"-project",
                                           "-target",
                                           "-scheme",
                                           "-configuration",
                                           "-sdk",
                                           "-arch",
                                           "-destination",
                                           "-derivedDataPath",
                                           "-workspace",
                                           "-archivePath",
                                           "-exportPath",
                                           "-exportOptionsPlist",
                                           "-resultBundlePath",
                                           "-authenticationKeyPath",
                                           "-authenticationKeyID",
                                           "-authenticationKeyIssuerID",
                                           "-xcconfig",
                                           "-toolchain"};

Invocation parse(int argc, char** argv)
{
    Invocation inv;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A valued option at the very end has no value to take, so it falls through and is kept as
        // a flag. Dash arguments are tested before '=', so -foo=bar is a flag, not a setting.
        if (std::find(k_valued.begin(), k_valued.end(), a) != k_valued.end() && i + 1 < argc)
            inv.options[a] = argv[++i];
        else if (!a.empty() && a[0] == '-')
            inv.flags.push_back(a);
        else if (auto eq = a.find('='); eq != std::string::npos)
            inv.settings.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        else
            inv.actions.push_back(a);
    }
    return inv;
}

// The first KEY=VALUE for the key wins, unlike options. A setting given with an empty value
// answers the empty string, not the fallback.
std::string setting(const Invocation& inv, const std::string& key, const std::string& fallback = "")
{
    for (auto& [k, v] : inv.settings)
        if (k == key)
            return v;
    return fallback;
}

std::string option(const Invocation& inv, const std::string& key, const std::string& fallback = "")
{
    auto it = inv.options.find(key);
    return it == inv.options.end() ? fallback : it->second;
}

std::string escape_spaces(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ')
            out += '\\';
        out += c;
    }
    return out;
}

// A #error or #warning found in a source, with its 1-based line and column and the raw line kept
// for echoing.
struct Diagnostic {
    stdfs::path file;
    size_t line = 0;
    size_t column = 0;
    std::string kind; // "error" or "warning"
    std::string message;
    std::string source_line;
};

// A Swift file together with what read_sources found in it.
struct Source {
    stdfs::path path;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> printed; // literals of print("...") calls
};

// Every Swift file of the workspace, skipping hidden folders (the build
// folder, attachments, git) the way a project's file list never holds them.
std::vector<Source> read_sources(const stdfs::path& root)
{
    std::vector<Source> sources;
    std::error_code ec;
    // An error in opening or stepping the walk stops it quietly, keeping whatever was found so
    // far; folders that deny permission are skipped.
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Only folders are tested for a leading dot; disable_recursion_pending keeps the walk out
        // of them.
        if (it->is_directory(ec) && !name.empty() && name[0] == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && it->path().extension() == ".swift")
            sources.push_back({it->path(), {}, {}});
    }
    // Sorted by path, so the compile lines and the order of printed lines do not depend on the
    // directory's listing order.
    std::sort(sources.begin(), sources.end(), [](auto& a, auto& b) { return a.path < b.path; });

    // Matches #error("...") or #warning("...") with backslash escapes allowed inside the literal.
    // The message is kept as written, escapes included, and only the first directive on a line is
    // taken.
    static const std::regex directive(R"re(#(error|warning)\("((?:[^"\\]|\\.)*)"\))re");
    // \b rejects identifiers that merely end in print, like myprint. Only calls whose argument is
    // a plain string literal count, and all of them on a line are collected.
    static const std::regex print_call(R"re(\bprint\("((?:[^"\\]|\\.)*)"\))re");
    for (auto& src : sources) {
        // An unreadable file is read as empty, so it compiles without diagnostics.
        auto text = fs::read_file(src.path).value_or("");
        std::istringstream in(text);
        std::string line;
        size_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            // Strips the CR of CRLF sources so the echoed line and the caret under it stay
            // aligned.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::smatch m;
            if (std::regex_search(line, m, directive)) {
                // The column is the match offset plus one: with four spaces before #error the
                // offset is 4, so the column is 5.
                src.diagnostics.push_back({src.path, number, size_t(m.position(0)) + 1, m[1].str(), m[2].str(), line});
            }
            for (std::sregex_iterator p(line.begin(), line.end(), print_call), e; p != e; ++p)
                src.printed.push_back((*p)[1].str());
        }
    }
    return sources;
}

// Collects generated lines in memory so they can be printed at once, or withheld when the scenario
// gives literal stdout.
class Out {
public:
    // crlf picks CR LF endings for every line added later.
    explicit Out(bool crlf)
        : m_eol(crlf ? "\r\n" : "\n")
    {
    }
    // Answers itself so calls chain; with no argument it adds a blank line.
    Out& line(const std::string& text = "")
    {
        m_text += text;
        m_text += m_eol;
        return *this;
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_eol;
    std::string m_text;
};

// The plists are shaped like Xcode's own, whose writer escapes only these
// three characters; a general XML escape would also turn quotes into entities.
std::string plist_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Lays out an app bundle at app: Info.plist, a shell-script stub named after the scheme, and
// stdout.txt. Existing files of those names are replaced, and nothing else in the folder is
// removed.
void make_product(const stdfs::path& app, const std::string& scheme, const std::string& bundle_id,
                  const std::string& display_name, const std::vector<Source>& sources)
{
    std::error_code ec;
    stdfs::create_directories(app, ec);
    // The executable and bundle name are both the scheme, which is why the stub below is written
    // under that name.
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\">\n<dict>\n"
                        "\t<key>CFBundleDisplayName</key>\n\t<string>"
        + plist_escape(display_name)
        + "</string>\n"
          "\t<key>CFBundleExecutable</key>\n\t<string>"
        + plist_escape(scheme)
        + "</string>\n"
          "\t<key>CFBundleIdentifier</key>\n\t<string>"
        + plist_escape(bundle_id)
        + "</string>\n"
          "\t<key>CFBundleName</key>\n\t<string>"
        + plist_escape(scheme)
        + "</string>\n"
          "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
          "</dict>\n</plist>\n";
    standin::write_file(app / "Info.plist", plist);
    standin::write_file(app / scheme, "#!/bin/sh\n# built by the xcodebuild stand-in\n");
    // Owner read, write and execute, and read for the rest (0744), replacing any earlier mode; a
    // failure is ignored through ec.
    stdfs::permissions(app / scheme, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read,
                       ec);
    // What the app prints when launched; the simctl stand-in plays it back.
    std::string console;
    // The print literals of every source, in path order, one per line, with their text as written
    // in the source (escapes are not interpreted).
    for (auto& src : sources)
        for (auto& p : src.printed)
            console += p + "\n";
    standin::write_file(app / "stdout.txt", console);
}

// Plays a build. It checks the project and works out names and the product path. It then generates
// the log and either fails on signing or #error, or succeeds and makes the product. Answers the
// exit status.
int build(const Invocation& inv, const json& scenario, int argc, char** argv)
{
    stdfs::path project = option(inv, "-project");
    // With no -project there is no project at all, and the message names the current folder.
    if (project.empty()) {
        put(stderr,
            "xcodebuild: error: The directory " + stdfs::current_path().string()
                + " does not contain an Xcode project.\n\n");
        return 66;
    }
    if (!stdfs::is_directory(project)) {
        put(stderr, "xcodebuild: error: '" + project.string() + "' does not exist.\n");
        return 66;
    }

    // A device build is one for the iphoneos SDK or with code signing allowed; only a device build
    // checks signing and signs.
    const bool device = option(inv, "-sdk") == "iphoneos" || setting(inv, "CODE_SIGNING_ALLOWED") == "YES";
    // The scheme falls back to -target, then to the project's stem: App.xcodeproj gives App.
    const std::string scheme = option(inv, "-scheme", option(inv, "-target", project.stem().string()));
    const std::string configuration = option(inv, "-configuration", "Debug");
    // Settings override these defaults: with scheme App and no PRODUCT_BUNDLE_IDENTIFIER the
    // identifier is com.example.App.
    const std::string bundle_id = setting(inv, "PRODUCT_BUNDLE_IDENTIFIER", "com.example." + scheme);
    const std::string display_name = setting(inv, "INFOPLIST_KEY_CFBundleDisplayName", scheme);
    const std::string team = setting(inv, "DEVELOPMENT_TEAM");
    // The suffix every task and error line carries, such as (in target 'App' from project 'App').
    const std::string in_target = "(in target '" + scheme + "' from project '" + project.stem().string() + "')";

    stdfs::path products;
    // Device products go under derived data, by default
    // /tmp/DerivedData/Build/Products/Debug-iphoneos. Simulator products go to
    // CONFIGURATION_BUILD_DIR or else a build folder beside the project.
    if (device) {
        stdfs::path dd = option(inv, "-derivedDataPath", "/tmp/DerivedData");
        products = dd / "Build" / "Products" / (configuration + "-iphoneos");
    } else {
        products = setting(inv, "CONFIGURATION_BUILD_DIR", (project.parent_path() / "build").string());
    }
    // For /w/App.xcodeproj, scheme App and no settings, this is /w/build/App.app.
    const stdfs::path app = products / (scheme + ".app");

    // The workspace is the project's folder, so every Swift file beside or below it takes part,
    // except those under hidden folders.
    auto sources = read_sources(project.parent_path());
    // Only errors fail the build; warnings are only echoed.
    std::vector<Diagnostic> errors;
    for (auto& s : sources)
        for (auto& d : s.diagnostics)
            if (d.kind == "error")
                errors.push_back(d);

    Out out(scenario.value("crlf", false));
    // Echoes the arguments for the log's header line, quoting any argument that holds a space.
    std::string invocation = "    /Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        invocation += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    }
    out.line("Command line invocation:").line(invocation).line();
    // The settings section appears only when settings were given, in their command-line order.
    if (!inv.settings.empty()) {
        out.line("Build settings from command line:");
        for (auto& [k, v] : inv.settings)
            out.line("    " + k + " = " + v);
        out.line();
    }
    out.line("Prepare packages").line();
    out.line("ComputeTargetDependencyGraph")
        .line("note: Building targets in dependency order")
        .line("note: Target dependency graph (1 target)")
        .line("    Target '" + scheme + "' in project '" + project.stem().string() + "' (no dependencies)")
        .line();
    out.line("GatherProvisioningInputs").line().line("CreateBuildDescription").line();

    std::string signing_error;
    // Signing is checked only for device builds. A missing DEVELOPMENT_TEAM wins over the
    // scenario's signing choice, and an unknown signing value gives no error.
    if (device) {
        std::string kind = scenario.value("signing", "");
        if (team.empty())
            signing_error = "error: Signing for \"" + scheme
                + "\" requires a development team. Select a development team in the "
                  "Signing & Capabilities editor. "
                + in_target;
        else if (kind == "no_profiles")
            signing_error = "error: No profiles for '" + bundle_id
                + "' were found: Xcode couldn't find any iOS App "
                  "Development provisioning "
                  "profiles matching '"
                + bundle_id + "'. " + in_target;
        else if (kind == "no_certificate")
            signing_error = "error: No signing certificate \"iOS Development\" "
                            "found: No \"iOS Development\" "
                            "signing certificate matching team ID \""
                + team + "\" with a private key was found. " + in_target;
    }
    // A signing failure stops before any compile line. The generated text is printed even when the
    // scenario has stdout, which play_outputs then prints after it. The exit status defaults to
    // 65.
    if (!signing_error.empty()) {
        out.line(signing_error).line().line("** BUILD FAILED **").line();
        put(stdout, out.text());
        put(stderr,
            "Writing error result bundle to "
            "/var/folders/tallox/T/ResultBundle.xcresult\n");
        return standin::play_outputs(scenario).value_or(65);
    }

    const std::string arch = "arm64";
    for (auto& src : sources) {
        auto name = src.path.filename().string();
        // One compile task per source, in path order, with the file's diagnostics echoed under it.
        out.line("SwiftCompile normal " + arch + " Compiling\\ " + escape_spaces(name) + " " + src.path.string() + " "
                 + in_target);
        out.line("    cd " + project.parent_path().string());
        out.line("    builtin-swiftTaskExecution -- "
                 "/Applications/Xcode.app/Contents/Developer/Toolchains/"
                 "XcodeDefault.xctoolchain/usr/bin/swift-frontend -frontend -c "
                 + src.path.string());
        for (auto& d : src.diagnostics) {
            out.line(d.file.string() + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " + d.kind
                     + ": " + d.message);
            out.line(d.source_line);
            // The caret sits under the column: column 5 gets four spaces.
            out.line(std::string(d.column - 1, ' ') + "^");
        }
        out.line();
    }
    // Lengthens the log by n lines before the result; n is 0 when unset.
    for (long long i = 0, n = scenario.value("filler_lines", 0LL); i < n; ++i)
        out.line("note: Emitting module for " + scheme + " (" + std::to_string(i) + ") " + std::string(64, 'x'));

    if (!errors.empty()) {
        out.line("** BUILD FAILED **").line().line();
        out.line("The following build commands failed:");
        std::vector<std::string> failed_files;
        // Each failing file is listed once, in order of its first error. The emit-module line adds
        // one more failure, so two errors in one file report (2 failures).
        for (auto& e : errors)
            if (std::find(failed_files.begin(), failed_files.end(), e.file.string()) == failed_files.end())
                failed_files.push_back(e.file.string());
        for (auto& f : failed_files)
            out.line("\tSwiftCompile normal " + arch + " Compiling\\ "
                     + escape_spaces(stdfs::path(f).filename().string()) + " " + f + " " + in_target);
        out.line("\tSwiftEmitModule normal " + arch + " Emitting\\ module\\ for\\ " + scheme + " " + in_target);
        out.line("(" + std::to_string(failed_files.size() + 1) + " failures)");
        // With literal stdout the generated text is withheld and play_outputs prints the literal
        // text instead. No product is made on this path.
        bool literal = scenario.contains("stdout") || scenario.contains("stdout_file");
        if (!literal)
            put(stdout, out.text());
        put(stderr,
            "Writing error result bundle to "
            "/var/folders/tallox/T/ResultBundle.xcresult\n");
        return standin::play_outputs(scenario).value_or(65);
    }

    out.line("Ld " + (app / scheme).string() + " normal " + in_target).line();
    if (device)
        out.line("CodeSign " + app.string() + " " + in_target)
            .line("    Signing Identity:     \"Apple Development\"")
            .line();
    out.line("RegisterWithLaunchServices " + app.string() + " " + in_target).line();
    out.line("** BUILD SUCCEEDED **").line();

    bool literal = scenario.contains("stdout") || scenario.contains("stdout_file");
    // The product is made before any output or wait, so a test that hangs the run can already find
    // it. Literal stdout suppresses it unless make_product is set.
    if (!literal || scenario.value("make_product", false))
        make_product(app, scheme, bundle_id, display_name, sources);
    if (!literal)
        put(stdout, out.text());
    // The scenario's own stdout and stderr follow the generated text, then its wait, hang or exit;
    // the exit status defaults to 0.
    return standin::play_outputs(scenario).value_or(0);
}

// ---- archive and export
// -------------------------------------------------------

// The sub-object of the scenario that steers one action ("archive" or
// "export").
json steering(const json& scenario, const char* key)
{
    auto it = scenario.find(key);
    // Anything that is not an object steers nothing: the empty object plays no outputs and gives
    // no status.
    return it != scenario.end() && it->is_object() ? *it : json::object();
}

// Plays a steering object. Its outputs are printed before "ready_file" is
// written, so a test that waits for that file knows they are out (and can
// then stop a run that hangs).
std::optional<int> play(json steer)
{
    // Prints stdout and stderr first and removes them from the copy, so play_outputs does not
    // print them again. steer is taken by value, so the caller's object is unchanged.
    for (auto [key, stream] : {std::pair{"stdout", stdout}, std::pair{"stderr", stderr}})
        if (auto it = steer.find(key); it != steer.end() && it->is_string()) {
            put(stream, it->get<std::string>());
            steer.erase(key);
        }
    // Written after the outputs above but before any sleep or hang in play_outputs.
    if (auto it = steer.find("ready_file"); it != steer.end() && it->is_string())
        standin::write_file(it->get<std::string>(), "ready\n");
    return standin::play_outputs(steer);
}

// A steered failure: the steering's outputs, then its exit status.
std::optional<int> forced_failure(const json& steer, const std::string& marker)
{
    // Only an integer exit other than 0 forces a failure. The marker then goes to stdout before
    // the steering's outputs, and the answer is that exit status, which play_outputs returns.
    auto it = steer.find("exit");
    if (it == steer.end() || !it->is_number_integer() || it->get<int>() == 0)
        return std::nullopt;
    put(stdout, marker + "\n");
    return play(steer);
}

int archive(const Invocation& inv, const json& scenario)
{
    const json steer = steering(scenario, "archive");
    stdfs::path project = option(inv, "-project");
    // Unlike build, a missing -project gets no current-folder message; it reports '' as not
    // existing.
    if (project.empty() || !stdfs::is_directory(project)) {
        put(stderr, "xcodebuild: error: '" + project.string() + "' does not exist.\n");
        return 66;
    }
    stdfs::path archive_path = option(inv, "-archivePath");
    if (archive_path.empty()) {
        put(stderr, "xcodebuild: error: the stand-in needs -archivePath for an archive.\n");
        return 64;
    }
    // A steered failure comes before the team and source checks and before anything on disk is
    // touched.
    if (auto code = forced_failure(steer, "** ARCHIVE FAILED **"))
        return *code;

    // Unlike build, the scheme does not fall back to -target.
    const std::string scheme = option(inv, "-scheme", project.stem().string());
    const std::string team = setting(inv, "DEVELOPMENT_TEAM");
    const std::string in_target = "(in target '" + scheme + "' from project '" + project.stem().string() + "')";
    std::vector<std::string> errors;
    // An archive always needs a team, whatever the SDK.
    if (team.empty())
        errors.push_back("error: Signing for \"" + scheme
                         + "\" requires a development team. Select a development "
                           "team in the Signing & "
                           "Capabilities editor. "
                         + in_target);
    auto sources = read_sources(project.parent_path());
    // Source #errors are added after a missing-team error, so all of them are reported together.
    for (auto& src : sources)
        for (auto& d : src.diagnostics)
            if (d.kind == "error")
                errors.push_back(d.file.string() + ":" + std::to_string(d.line) + ":" + std::to_string(d.column)
                                 + ": error: " + d.message);
    if (!errors.empty()) {
        // Each error goes to both stdout and stderr.
        for (auto& e : errors) {
            put(stdout, e + "\n");
            put(stderr, e + "\n");
        }
        put(stdout, "\n** ARCHIVE FAILED **\n");
        return play(steer).value_or(65);
    }

    std::error_code ec;
    // An earlier archive at the same path is removed first, so no stale file survives in it.
    stdfs::remove_all(archive_path, ec);
    // The bundle sits at Products/Applications/NAME.app inside the archive, with the same
    // identifier defaults build uses.
    make_product(archive_path / "Products" / "Applications" / (scheme + ".app"), scheme,
                 setting(inv, "PRODUCT_BUNDLE_IDENTIFIER", "com.example." + scheme),
                 setting(inv, "INFOPLIST_KEY_CFBundleDisplayName", scheme), sources);
    stdfs::create_directories(archive_path / "dSYMs", ec);
    // Name holds the scheme, and export_archive reads it back to name the .ipa. Values pass
    // through plist_escape so plist_string can undo them.
    standin::write_file(archive_path / "Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                        "version=\"1.0\">\n<dict>\n"
                        "\t<key>ApplicationProperties</key>\n\t<dict>\n"
                        "\t\t<key>ApplicationPath</key>\n\t\t<string>Applications/"
                            + plist_escape(scheme)
                            + ".app</string>\n"
                              "\t\t<key>CFBundleShortVersionString</key>\n\t\t<string>"
                            + plist_escape(setting(inv, "MARKETING_VERSION", "1.0"))
                            + "</string>\n"
                              "\t\t<key>CFBundleVersion</key>\n\t\t<string>"
                            + plist_escape(setting(inv, "CURRENT_PROJECT_VERSION", "1"))
                            + "</string>\n"
                              "\t\t<key>Team</key>\n\t\t<string>"
                            + plist_escape(team)
                            + "</string>\n"
                              "\t</dict>\n\t<key>ArchiveVersion</key>\n\t<integer>2</integer>\n"
                              "\t<key>Name</key>\n\t<string>"
                            + plist_escape(scheme)
                            + "</string>\n"
                              "</dict>\n</plist>\n");
    put(stdout,
        "CodeSign " + (archive_path / "Products/Applications" / (scheme + ".app")).string() + " " + in_target
            + "\n\n** ARCHIVE SUCCEEDED **\n\n");
    return play(steer).value_or(0);
}

// The string value of `key` in a flat plist dictionary, unescaped; none when
// absent.
std::optional<std::string> plist_string(const std::string& plist, const std::string& key)
{
    // The key is placed into the pattern as is. The value may not contain '<', which plist_escape
    // ensures for values written here. The first match in the text wins.
    std::regex entry("<key>" + key + R"(</key>\s*<string>([^<]*)</string>)");
    std::smatch m;
    if (!std::regex_search(plist, m, entry))
        return std::nullopt;
    std::string text = m[1].str();
    std::string out;
    // Entities are decoded left to right and the result is not scanned again: "&amp;lt;" becomes
    // "&lt;", not "<".
    for (size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (auto [entity, c] :
             {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}})
            if (text.compare(i, std::strlen(entity), entity) == 0) {
                out += c;
                // Skips the rest of the entity; the loop's ++i then steps past its last character.
                i += std::strlen(entity) - 1;
                replaced = true;
                break;
            }
        if (!replaced)
            out += text[i];
    }
    return out;
}

int export_archive(const Invocation& inv, const json& scenario)
{
    const json steer = steering(scenario, "export");
    const stdfs::path archive_path = option(inv, "-archivePath");
    const stdfs::path export_path = option(inv, "-exportPath");
    const stdfs::path options_path = option(inv, "-exportOptionsPlist");
    // Every export failure prints its error to stderr and the marker to stdout, and exits with 70.
    auto export_failed = [](const std::string& error) {
        put(stderr, error + "\n");
        put(stdout, "** EXPORT FAILED **\n");
        return 70;
    };
    // The checks run in order: archive, options file, export folder, steered failure, method,
    // team, destination, key. The first one that fails decides the message.
    if (archive_path.empty() || !stdfs::is_regular_file(archive_path / "Info.plist"))
        return export_failed("xcodebuild: error: archive not found at path '" + archive_path.string() + "'");
    auto options = fs::read_file(options_path);
    if (options_path.empty() || !options)
        return export_failed("xcodebuild: error: exportOptionsPlist not found at path '" + options_path.string() + "'");
    if (export_path.empty())
        return export_failed("xcodebuild: error: -exportPath is required with -exportArchive");
    if (auto code = forced_failure(steer, "** EXPORT FAILED **"))
        return *code;

    const std::string method = plist_string(*options, "method").value_or("");
    const std::string team = plist_string(*options, "teamID").value_or("");
    const std::string destination = plist_string(*options, "destination").value_or("export");
    // Only three methods are accepted, although the message lists a longer set.
    if (method != "app-store-connect" && method != "app-store" && method != "development")
        return export_failed("error: exportArchive: exportOptionsPlist error for "
                             "key \"method\" expected one of "
                             "{app-store-connect, release-testing, enterprise, "
                             "debugging, developer-id, "
                             "mac-application, validation, package} but found "
                             + method);
    // teamID must be set in the options; the archive's own Team is not consulted.
    if (team.empty())
        return export_failed("error: exportArchive: No Team Found in Archive");
    if (destination != "export" && destination != "upload")
        return export_failed("error: exportArchive: exportOptionsPlist error for "
                             "key \"destination\"");

    const std::string key_path = option(inv, "-authenticationKeyPath");
    // The key checks run only when a key path is given. Its ID and issuer must then also be given,
    // and the file must exist.
    if (!key_path.empty()) {
        if (option(inv, "-authenticationKeyID").empty() || option(inv, "-authenticationKeyIssuerID").empty())
            return export_failed("xcodebuild: error: -authenticationKeyPath requires "
                                 "-authenticationKeyID and "
                                 "-authenticationKeyIssuerID");
        if (!stdfs::is_regular_file(key_path))
            return export_failed("error: exportArchive: Failed to load the authentication key at " + key_path);
    }

    // The archive's Name, or App when the plist lacks it.
    const std::string name =
        plist_string(fs::read_file(archive_path / "Info.plist").value_or(""), "Name").value_or("App");
    std::error_code ec;
    // These files are written for both destinations, so an upload also leaves them in the export
    // folder.
    stdfs::create_directories(export_path, ec);
    standin::write_file(export_path / "ExportOptions.plist", *options);
    standin::write_file(export_path / "Packaging.log", "Packaging " + name + " for " + team + "\n");
    standin::write_file(export_path / "DistributionSummary.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                        "version=\"1.0\">\n<dict>\n"
                        "\t<key>"
                            + plist_escape(name) + ".ipa</key>\n\t<string>" + plist_escape(team)
                            + "</string>\n</dict>\n</plist>\n");
    // An upload writes no .ipa. no_ipa also skips the .ipa and the Exported line for a plain
    // export.
    if (destination == "upload") {
        put(stdout,
            "Progress 50%: Uploading " + name + "...\nProgress 100%: Upload succeeded.\nUploaded " + name + "\n");
    } else if (!steer.value("no_ipa", false)) {
        // Enough of a zip's shape to be recognisable; nothing reads inside it.
        standin::write_file(export_path / (name + ".ipa"),
                            std::string("PK\x03\x04", 4) + "Payload/" + name + ".app/\n");
        put(stdout, "Exported " + name + " to: " + export_path.string() + "\n");
    }
    put(stdout, "** EXPORT SUCCEEDED **\n");
    // The steering's outputs come after the success marker; the exit status defaults to 0.
    return play(steer).value_or(0);
}

} // namespace

int main(int argc, char** argv)
{
    // Logged before parsing, so every call is recorded, including -version.
    standin::append_log_line("TALLOX_XCODEBUILD_LOG", standin::argv_json(argc, argv));
    // A bad scenario file ends the run with 70, even for -version.
    json scenario = standin::load_scenario("TALLOX_XCODEBUILD_SCENARIO");
    Invocation inv = parse(argc, argv);

    if (std::find(inv.flags.begin(), inv.flags.end(), "-version") != inv.flags.end()) {
        put(stdout, "Xcode 26.0\nBuild version 17A324\n");
        return 0;
    }
    // -runFirstLaunch succeeds silently.
    if (std::find(inv.flags.begin(), inv.flags.end(), "-runFirstLaunch") != inv.flags.end())
        return 0;
    // -exportArchive wins over any action word on the line.
    if (std::find(inv.flags.begin(), inv.flags.end(), "-exportArchive") != inv.flags.end())
        return export_archive(inv, scenario);
    // Only the last action word counts: "clean build" builds, and with no action at all a build is
    // done.
    if (inv.actions.empty() || inv.actions.back() == "build")
        return build(inv, scenario, argc, argv);
    if (inv.actions.back() == "archive")
        return archive(inv, scenario);

    // Any other last action is refused with 64.
    put(stderr, "xcodebuild: error: the stand-in does not play the action '" + inv.actions.back() + "'.\n");
    return 64;
}
