#include "agent/codeview.h"

#include "agent/agent_texts.h"

#include "core/project.h"
#include "core/router.h"
#include "platform/beneath.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace codeview {

namespace texts = agent::texts;

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> left_out_names = {
    ".git",
    project::build_folder_name,
    ".tallox-attachments",
    ".tallox-code.zip",
    ".tallox-restore.zip",
    "build",
    "DerivedData",
    ".DS_Store",
    "Env.swift",
    "CLAUDE.md",
    "AGENTS.md",
    "GEMINI.md",
};
constexpr std::array<std::string_view, 4> protected_names = {"Env.swift", "CLAUDE.md", "AGENTS.md", "GEMINI.md"};
constexpr std::array<std::string_view, 3> private_names = {".git", project::build_folder_name, ".tallox-attachments"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Left out of the tree at every depth (whole entry names).
bool left_out(std::string_view name)
{
    return one_of(left_out_names, name);
}

// Neither readable nor writable, wherever they lie.
bool protected_name(std::string_view name)
{
    return one_of(protected_names, name);
}

// The system's private folders: nothing under them is read or written.
bool private_folder(std::string_view name)
{
    return one_of(private_names, name);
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
    beneath::Fd root_fd;
    stdfs::path root;                   // canonical
    std::vector<stdfs::path> ancestors; // canonical folders on the current path
};

struct Entry {
    std::string raw_name;
    bool is_dir = false;
    std::string key;
    std::optional<std::string> descend; // the folder to list, relative to the root, when it is entered
};

// The folder a link in `folder` leads to, relative to the root, when it stays
// inside, outside every private folder and off the current path.
std::optional<std::string> link_target(const Walk& walk, const stdfs::path& folder, const std::string& name)
{
    std::error_code ec;
    auto real = stdfs::canonical(walk.root / folder / name, ec);
    if (ec || !stdfs::is_directory(real, ec) || !inside(real, walk.root))
        return std::nullopt;
    auto relative = real.lexically_relative(walk.root);
    bool on_path = std::find(walk.ancestors.begin(), walk.ancestors.end(), real) != walk.ancestors.end();
    if (under_private_folder(relative) || on_path)
        return std::nullopt;
    return relative.string();
}

// The tree of `folder` (relative to the root), listed beneath the opened
// root, so a folder swapped for a link while we look lists nothing.
std::vector<Node> tree_of(const stdfs::path& folder, const std::string& relative, Walk& walk)
{
    auto listed = beneath::list(walk.root_fd, folder.string());
    if (!listed)
        return {};
    std::vector<Entry> entries;
    for (auto& item : *listed) {
        if (left_out(item.name))
            continue;
        Entry e;
        e.raw_name = item.name;
        e.key = text_util::lower_unicode(e.raw_name);
        if (item.type == beneath::Entry::Type::Folder) {
            e.is_dir = true;
            e.descend = (folder / item.name).string();
        } else if (item.type == beneath::Entry::Type::Link) {
            std::error_code ec;
            e.is_dir = stdfs::is_directory(walk.root / folder / item.name,
                                           ec); // follows the link
            if (e.is_dir)
                e.descend = link_target(walk, folder, item.name);
        }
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
        // Links out of the tree, into a private folder or back up the current
        // path are shown but not descended.
        if (e.descend) {
            walk.ancestors.push_back(walk.root / *e.descend);
            node.children = tree_of(*e.descend, node.path, walk);
            walk.ancestors.pop_back();
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Steps shared by reading and writing: the file for `path`, with links
// resolved, which must exist and lie inside the canonical workspace. What is
// opened afterwards is this relative path beneath the opened workspace, with
// no link followed, so a folder swapped for a link after the check makes the
// open fail instead of reaching outside.
struct Resolved {
    beneath::Fd root;
    stdfs::path relative; // to the workspace, free of links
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
    auto opened = TRY(beneath::open_root(root));
    return Resolved{std::move(opened), file.lexically_relative(root)};
}

bool refused(const Resolved& r)
{
    return protected_name(r.relative.filename().string()) || under_private_folder(r.relative);
}

// A refusal of the helper that opens beneath the workspace is the code
// view's own "outside" refusal.
std::string opened_error(const beneath::Error& error)
{
    return error.kind == beneath::Error::Kind::Outside ? std::string(texts::outside) : error.message;
}

// An existing regular file of the project's workspace, as reading and
// writing both find it: resolved, refused with `refusal` when protected or
// private, and opened beneath the workspace.
struct OpenFile {
    Resolved at;
    beneath::Fd fd;
    struct stat status { };
};

Result<OpenFile> open_file(const app::App& app, std::string_view project_id, const std::string& path,
                           std::string_view refusal)
{
    auto dir = TRY(workspace(app, project_id));
    OpenFile file;
    file.at = TRY(resolve(dir, path));
    if (refused(file.at))
        return fail(std::string(refusal));
    auto fd = beneath::open_regular(file.at.root, file.at.relative.string());
    if (!fd)
        return fail(opened_error(fd.error()));
    file.fd = std::move(*fd);
    if (::fstat(file.fd.get(), &file.status) != 0)
        return fail(std::strerror(errno));
    return file;
}

} // namespace

json to_json(const Node& node)
{
    json children = json::array();
    for (auto& child : node.children)
        children.push_back(to_json(child));
    return json{{"name", node.name}, {"path", node.path}, {"is_dir", node.is_dir}, {"children", std::move(children)}};
}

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
    auto root_fd = beneath::open_root(root);
    if (!root_fd)
        return {};
    Walk walk{std::move(*root_fd), root, {root}};
    return tree_of("", relative, walk);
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
    auto file = TRY(open_file(app, project_id, path, texts::hidden));
    if (static_cast<uintmax_t>(file.status.st_size) > max_preview_bytes)
        return fail(std::string(texts::too_large));
    auto text = TRY(beneath::read_all(file.fd));
    if (!utf8::valid(text))
        return fail(std::string(texts::binary));
    return text;
}

Result<void> write_code_file(const app::App& app, std::string_view project_id, const std::string& path,
                             const std::string& content)
{
    // The file as it is now, found the same way the write will go.
    auto file = TRY(open_file(app, project_id, path, texts::read_only));
    // The new content replaces the file whole through a rename, so a file
    // that may not be written is refused first, as a plain write would be.
    if (::access(("/proc/self/fd/" + std::to_string(file.fd.get())).c_str(), W_OK) != 0)
        return fail(std::strerror(errno));
    auto written = beneath::write_atomic(file.at.root, file.at.relative.string(), content, file.status.st_mode & 07777);
    if (!written)
        return fail(opened_error(written.error()));
    return {};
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
