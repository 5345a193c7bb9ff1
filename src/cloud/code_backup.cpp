#include "cloud/code_backup.h"

#include "cloud/cloud_texts.h"
#include "cloud/session.h"
#include "core/project.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/unzip.h"

#include <system_error>

namespace cloud::code_backup {

namespace {

namespace stdfs = std::filesystem;

// Compressing a project at the size limit takes a while on a slow disk.
constexpr std::chrono::minutes zip_time_limit{5};

std::string object_path(const Auth& auth, const std::string& project_id)
{
    return "/storage/v1/object/app-code/" + encode(auth.user_id) + "/" + encode(project_id + ".zip");
}

// Moves the staged tree over `to`, folder by folder: what the archive holds
// replaces the same path, everything else in `to` stays.
Result<void> move_into(const stdfs::path& from, const stdfs::path& to)
{
    std::error_code ec;
    auto target = stdfs::symlink_status(to, ec);
    if (stdfs::exists(target) && !stdfs::is_directory(target))
        stdfs::remove(to, ec); // a link or a file where a folder belongs
    if (!stdfs::is_directory(stdfs::symlink_status(to, ec))) {
        stdfs::create_directory(to, ec);
        if (ec)
            return fail(ec.message());
    }
    for (const auto& entry : stdfs::directory_iterator(from, ec)) {
        auto destination = to / entry.path().filename();
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            TRY(move_into(entry.path(), destination));
            continue;
        }
        if (stdfs::is_directory(stdfs::symlink_status(destination, ec)))
            stdfs::remove_all(destination, ec);
        stdfs::rename(entry.path(), destination, ec);
        if (ec)
            return fail(ec.message());
    }
    if (ec)
        return fail(ec.message());
    return {};
}

// About the archive's size before it is made: the files' bytes, and room
// for each entry's name in its two headers.
uintmax_t backup_size(const stdfs::path& project_dir, const std::vector<std::string>& names)
{
    uintmax_t total = 0;
    for (const auto& name : names) {
        std::error_code ec;
        auto status = stdfs::symlink_status(project_dir / name, ec);
        if (stdfs::is_regular_file(status)) {
            auto size = stdfs::file_size(project_dir / name, ec);
            total += ec ? 0 : size;
        }
        total += 2 * (name.size() + 64);
    }
    return total;
}

} // namespace

std::vector<std::string> backup_entries(const stdfs::path& project_dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    auto workspace = project_dir / "workspace";
    if (!stdfs::is_directory(stdfs::symlink_status(workspace, ec)))
        return names;
    names.push_back("workspace/");
    // Links are not followed (the iterator's default) and not listed.
    stdfs::recursive_directory_iterator it(workspace, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = "workspace/" + it->path().lexically_relative(workspace).string();
        auto status = it->symlink_status(ec);
        bool folder = stdfs::is_directory(status);
        // zip reads one name per line; a name that holds a line feed cannot be handed over.
        bool left_out = name == "workspace/.tallox-build" || name == "workspace/TalloxApp/Env.swift"
            || name.find('\n') != std::string::npos || !(folder || stdfs::is_regular_file(status));
        if (left_out) {
            if (folder)
                it.disable_recursion_pending();
            continue;
        }
        names.push_back(folder ? name + "/" : name);
    }
    return names;
}

Result<void> backup(const app::App& app, const std::string& project_id)
{
    TRY(project::check_id(project_id));
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_back_up));
    auto store = TRY(project::store(app));
    auto project_dir = TRY(store.project_dir(project_id));

    auto names = backup_entries(project_dir);
    if (names.empty()) {
        std::error_code ec;
        return fail(std::string(stdfs::is_directory(stdfs::symlink_status(project_dir, ec)) ? texts::no_workspace
                                                                                            : texts::no_such_project));
    }
    // Refused before zipping: the archive is at most about the files' size.
    if (backup_size(project_dir, names) > max_backup)
        return fail(std::string(texts::backup_too_large));
    auto folder = TRY(temp_dir::Folder::make("tallox-code-"));
    auto archive = folder / "code.zip";
    std::string list;
    for (const auto& name : names)
        list += name + "\n";
    process::Options options;
    options.cwd = project_dir;
    options.input = std::move(list);
    options.time_limit = zip_time_limit;
    // -y stores a link as a link should one appear after the listing; -nw
    // takes every name literally.
    auto zipped = process::run({"zip", "-qXy", "-nw", archive.string(), "-@"}, options);
    if (!zipped)
        return fail(process::failure_text(zipped.error(), texts::zip_start_failed));
    if (!zipped->success())
        return fail(std::string(texts::zip_failed));
    std::error_code ec;
    if (auto size = stdfs::file_size(archive, ec); !ec && size > max_backup)
        return fail(std::string(texts::backup_too_large));

    // Sent from the file as it goes: memory does not grow with the project.
    Request upload;
    upload.method = http::Method::Post;
    upload.path = object_path(*auth, project_id);
    upload.headers = {{"x-upsert", "true"}};
    upload.content_type = "application/zip";
    upload.send_from = archive;
    auto sent = send(std::move(upload), &*auth);
    if (!sent)
        return fail(sent.error().message());
    return {};
}

bool is_not_found(const Failure& failure)
{
    if (failure.status != 404 && failure.status != 400)
        return false;
    // Only the storage's own error body says the object is missing: a 404
    // page from a proxy or gateway in front of it says nothing about the
    // backup.
    auto body = json_io::parse(failure.body);
    if (!body)
        return false;
    const json* status = member(*body, "statusCode", json::value_t::string);
    const json* error = member(*body, "error", json::value_t::string);
    return status && status->get_ref<const std::string&>() == "404" && error
        && error->get_ref<const std::string&>() == "not_found";
}

Result<Restore> restore_code(Auth& auth, const stdfs::path& project_dir, const std::string& project_id,
                             std::optional<clocks::TimePoint> by)
{
    // Staged beside the workspace, so the final moves are renames.
    auto folder = temp_dir::Folder::make(".tallox-restore-", project_dir);
    if (!folder)
        return fail(std::string(texts::restore_not_staged) + folder.error());
    auto archive = *folder / "backup.zip";
    auto body = send_renewing(auth, [&] {
        Request download;
        download.path = object_path(auth, project_id);
        download.max_answer = max_download;
        download.save_to = archive;
        // The time left when it starts, as every request of a sync gets.
        if (by)
            download.stop = [until = std::chrono::steady_clock::now() + (*by - clocks::now())] {
                return std::chrono::steady_clock::now() >= until;
            };
        return download;
    });
    if (!body) {
        if (is_not_found(body.error()))
            return Restore::NoBackup;
        return fail(std::string(texts::restore_not_downloaded) + body.error().message() + ")");
    }
    auto staged = *folder / "unpacked";
    // git would run hooks and the programs its settings name: a restore
    // brings back neither.
    unzip::Options options;
    options.top = "workspace";
    options.left_out = {"workspace/.git/hooks", "workspace/.git/config"};
    if (auto unpacked = unzip::extract_checked(archive, staged, options); !unpacked)
        return fail(std::string(texts::restore_not_unpacked) + unpacked.error() + ")");
    if (auto moved = move_into(staged / "workspace", project_dir / "workspace"); !moved)
        return fail(std::string(texts::restore_not_placed) + moved.error() + ")");
    return Restore::Restored;
}

Result<void> delete_remote(const Auth& auth, const std::string& project_id)
{
    Request remove;
    remove.method = http::Method::Delete;
    remove.path = object_path(auth, project_id);
    auto sent = send(remove, &auth);
    // A project never backed up has nothing to delete.
    if (!sent && !is_not_found(sent.error()))
        return fail(sent.error().message());
    return {};
}

} // namespace cloud::code_backup
