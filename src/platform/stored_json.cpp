/*
 * Reads a stored JSON file in two steps, bytes and then parse, and turns every failure into one
 * message for the user that names the file by its name alone. read_text opens without blocking and
 * checks the type on the opened descriptor before reading. read wraps read_text's bare reason with
 * unreadable and hands the text to parse. A missing file is no failure: it passes through both
 * steps as an empty optional.
 */
#include "platform/stored_json.h"

#include "platform/fd.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace stored_json {

std::string unreadable(const std::filesystem::path& file, std::string_view reason)
{
    // For /data/x/settings.json and the reason "damaged (not valid JSON)" this gives "Couldn't
    // read settings.json: damaged (not valid JSON). It was left as it is."
    return std::string(cant_read) + file.filename().string() + ": " + std::string(reason) + std::string(cant_read_end);
}

std::string wrong_type(const json& value, std::string_view expected)
{
    return "invalid type: " + std::string(json_type::name(value)) + ", expected " + std::string(expected);
}

Result<std::optional<std::string>> read_text(const std::filesystem::path& file)
{
    // Non-blocking, so a pipe in the file's place is refused, never waited on.
    fd::Fd opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(std::strerror(errno));
    }
    // The type is taken from the opened descriptor, so it is the type of the file that will be
    // read.
    struct stat st { };
    if (::fstat(opened.get(), &st) != 0)
        return fail(std::strerror(errno));
    // A folder opens read-only without error, so it is refused here instead.
    if (S_ISDIR(st.st_mode))
        return fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail(std::string(not_a_regular_file));
    auto text = TRY(fs::read_all(opened.get()));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<json>> read(const std::filesystem::path& file, const json_io::UniqueKeys& unique)
{
    auto text = read_text(file);
    if (!text)
        return fail(unreadable(file, text.error()));
    return parse(file, *text, unique);
}

Result<std::optional<json>> parse(const std::filesystem::path& file, const std::optional<std::string>& text,
                                  const json_io::UniqueKeys& unique)
{
    if (!text)
        return std::optional<json>();
    if (unique) {
        auto parsed = json_io::parse(*text, unique);
        // Only a duplicate key keeps the parser's own message; every other parse failure becomes
        // the fixed damaged reason.
        if (!parsed && parsed.error().kind == json_io::Error::Kind::DuplicateKey)
            return fail(unreadable(file, parsed.error().message));
        if (!parsed)
            return fail(unreadable(file, damaged));
        return std::optional<json>(std::move(*parsed));
    }
    auto parsed = json_io::parse(*text);
    if (!parsed)
        return fail(unreadable(file, damaged));
    return std::optional<json>(std::move(*parsed));
}

} // namespace stored_json
