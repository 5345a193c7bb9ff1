#include "agent/codeview.h"

#include "agent/agent_texts.h"

#include "core/project_store.h"
#include "core/router.h"
#include "platform/fs.h"
#include "platform/utf8.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace codeview {

namespace texts = agent::texts;

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> left_out_names = {
    ".git",      project::build_folder_name, ".tallox-attachments", ".tallox-code.zip", ".tallox-restore.zip",
    "build",     "DerivedData",              ".DS_Store",           "Env.swift",        "CLAUDE.md",
    "AGENTS.md", "GEMINI.md",
};
constexpr std::array<std::string_view, 4> protected_names = {"Env.swift", "CLAUDE.md", "AGENTS.md", "GEMINI.md"};
constexpr std::array<std::string_view, 3> private_names = {".git", project::build_folder_name, ".tallox-attachments"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string system_text(std::errc code)
{
    return std::make_error_code(code).message();
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The name decoded as UTF-8 (invalid bytes replaced) with every character
// lower-cased by the C.UTF-8 locale's Unicode tables.
std::string lower_unicode(std::string_view name)
{
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string text = utf8::lossy(name);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (utf8_locale != locale_t(nullptr))
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
        else if (cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        append_utf8(out, cp);
    }
    return out;
}

// Whether `path` is `root` or lies under it, compared by whole components.
// Both must be canonical.
bool inside(const stdfs::path& path, const stdfs::path& root)
{
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // A trailing empty component (from a trailing slash) does not count.
    return r == root.end() || (std::next(r) == root.end() && r->empty());
}

bool under_private_folder(const stdfs::path& relative)
{
    for (auto& part : relative)
        if (private_folder(part.string()))
            return true;
    return false;
}

struct Walk {
    stdfs::path root;                    // canonical
    std::vector<stdfs::path> ancestors;  // canonical folders on the current path
};

struct Entry {
    std::string raw_name;
    stdfs::path path;
    bool is_dir = false;
    std::string key;
};

std::vector<Node> tree_of(const stdfs::path& folder, const std::string& relative, Walk& walk)
{
    std::vector<Entry> entries;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        Entry e;
        e.path = it->path();
        e.raw_name = e.path.filename().string();
        if (left_out(e.raw_name))
            continue;
        std::error_code type_ec;
        e.is_dir = stdfs::is_directory(e.path, type_ec); // follows links
        e.key = lower_unicode(e.raw_name);
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir)
            return a.is_dir;
        return a.key < b.key; // std::string compares bytes
    });

    std::vector<Node> nodes;
    nodes.reserve(entries.size());
    for (auto& e : entries) {
        Node node;
        node.name = utf8::lossy(e.raw_name);
        node.path = relative.empty() ? node.name : relative + "/" + node.name;
        node.is_dir = e.is_dir;
        if (e.is_dir) {
            std::error_code canon_ec;
            auto real = stdfs::canonical(e.path, canon_ec);
            // Links out of the tree, into a private folder or back up the
            // current path are shown but not descended.
            bool descend = !canon_ec && inside(real, walk.root) &&
                           !under_private_folder(real.lexically_relative(walk.root)) &&
                           std::find(walk.ancestors.begin(), walk.ancestors.end(), real) == walk.ancestors.end();
            if (descend) {
                walk.ancestors.push_back(real);
                node.children = tree_of(e.path, node.path, walk);
                walk.ancestors.pop_back();
            }
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Steps shared by reading and writing: the canonical file for `path`, which
// must exist and lie inside the canonical workspace.
struct Resolved {
    stdfs::path file;
    stdfs::path relative; // to the workspace
};

Result<Resolved> resolve(const stdfs::path& workspace_dir, const std::string& path)
{
    std::error_code ec;
    auto root = stdfs::canonical(workspace_dir, ec);
    if (ec)
        return fail(ec.message());
    // An absolute path replaces the workspace; a relative one is appended.
    auto file = stdfs::canonical(root / stdfs::path(path), ec);
    if (ec)
        return fail(ec.message());
    if (!inside(file, root))
        return fail(std::string(texts::outside));
    return Resolved{file, file.lexically_relative(root)};
}

bool refused(const Resolved& r)
{
    return protected_name(r.file.filename().string()) || under_private_folder(r.relative);
}

// Only regular files are read or written: a folder or a pipe is refused
// before it is opened (opening a pipe would block the main thread).
Result<stdfs::file_status> regular_file(const stdfs::path& file)
{
    std::error_code ec;
    auto status = stdfs::status(file, ec);
    if (ec)
        return fail(ec.message());
    if (stdfs::is_directory(status))
        return fail(system_text(std::errc::is_a_directory));
    if (!stdfs::is_regular_file(status))
        return fail(system_text(std::errc::invalid_argument));
    return status;
}

} // namespace

ojson to_json(const Node& node)
{
    ojson children = ojson::array();
    for (auto& child : node.children)
        children.push_back(to_json(child));
    return ojson{{"name", node.name}, {"path", node.path}, {"is_dir", node.is_dir}, {"children", std::move(children)}};
}

bool left_out(std::string_view name) { return one_of(left_out_names, name); }
bool protected_name(std::string_view name) { return one_of(protected_names, name); }
bool private_folder(std::string_view name) { return one_of(private_names, name); }

Result<stdfs::path> workspace(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    return store.workspace_path(project_id);
}

std::vector<Node> build_tree(const stdfs::path& folder, const std::string& relative)
{
    std::error_code ec;
    auto root = stdfs::canonical(folder, ec);
    if (ec)
        return {};
    Walk walk{root, {root}};
    return tree_of(folder, relative, walk);
}

Result<std::vector<Node>> list_code(const app::App& app, std::string_view project_id)
{
    auto dir = TRY(workspace(app, project_id));
    std::error_code ec;
    (void)stdfs::status(dir, ec);
    if (ec)
        return std::vector<Node>{};
    return build_tree(dir, "");
}

Result<std::string> read_code_file(const app::App& app, std::string_view project_id, const std::string& path)
{
    auto dir = TRY(workspace(app, project_id));
    auto r = TRY(resolve(dir, path));
    if (refused(r))
        return fail(std::string(texts::hidden));
    TRY(regular_file(r.file));
    std::error_code ec;
    auto size = stdfs::file_size(r.file, ec);
    if (ec)
        return fail(ec.message());
    if (size > max_preview_bytes)
        return fail(std::string(texts::too_large));
    auto text = TRY(fs::read_file(r.file));
    if (!utf8::valid(text))
        return fail(std::string(texts::binary));
    return text;
}

Result<void> write_code_file(const app::App& app, std::string_view project_id, const std::string& path,
                             const std::string& content)
{
    auto dir = TRY(workspace(app, project_id));
    auto r = TRY(resolve(dir, path));
    if (refused(r))
        return fail(std::string(texts::read_only));
    auto status = TRY(regular_file(r.file));
    // The new content replaces the file whole through a rename, so a file
    // that may not be written is refused first, as a plain write would be.
    if (::access(r.file.c_str(), W_OK) != 0)
        return fail(std::strerror(errno));
    auto mode = static_cast<mode_t>(status.permissions() & stdfs::perms::mask);
    return fs::write_atomic(r.file, content, mode);
}

Result<json> list_code_command(app::App& app, const json& a)
{
    auto nodes = TRY(list_code(app, args::text(a, "projectId")));
    return json_list(nodes);
}

Result<json> read_code_file_command(app::App& app, const json& a)
{
    auto content = TRY(read_code_file(app, args::text(a, "projectId"), args::text(a, "path")));
    return json(content);
}

Result<json> write_code_file_command(app::App& app, const json& a)
{
    TRY(write_code_file(app, args::text(a, "projectId"), args::text(a, "path"), args::text(a, "content")));
    return nullptr;
}

} // namespace codeview
