#pragma once

#include "platform/process.h"
#include "test_support.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Real signed releases for update tests: minisign key pairs made in a
// private folder for this run, and packages made by tools/make_release.
namespace release_kit {

namespace stdfs = std::filesystem;

inline std::string run_or_throw(const std::vector<std::string>& argv)
{
    auto out = process::run(argv);
    if (!out || !out->success())
        throw std::runtime_error("`" + argv[0] + "` failed: " + (out ? out->err : out.error().message));
    return out->out;
}

// The staging folders (with any old copy) an update left beside `parent`'s
// installed application.
inline std::vector<std::string> leftovers(const stdfs::path& parent)
{
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(parent)) {
        if (entry.path().filename().string().find(".staging-") != std::string::npos)
            names.push_back(entry.path().filename());
    }
    return names;
}

struct KeyPair {
    stdfs::path public_file;
    stdfs::path secret_file;
    // The base64 line of the public key file ("RW…").
    std::string public_line() const
    {
        auto text = testing_support::read_file(public_file);
        auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }
};

struct Made {
    stdfs::path zip;
    std::string signature; // the .minisig text
    std::string document;  // release.json
};

class Kit {
public:
    Kit()
        : trusted(make_keys("trusted")),
          other(make_keys("other"))
    {
    }

    // A release by tools/make_release of `binary` with `resources` (by
    // default a small folder), signed with the trusted key.
    Made make(const std::string& version, const std::string& target, const stdfs::path& binary, const std::string& url,
              const std::string& name = "out", stdfs::path resources = {})
    {
        if (resources.empty()) {
            resources = m_dir / "resources";
            testing_support::write_file(resources / "templates" / "note.txt", "resources\n");
        }
        auto out = m_dir / name;
        run_or_throw({(testing_support::source_dir() / "tools" / "make_release").string(), "--version", version,
                      "--target", target, "--binary", binary.string(), "--resources", resources.string(), "--key",
                      trusted.secret_file.string(), "--url", url, "--out", out.string()});
        auto zip = out / ("tallox-" + version + "-" + target + ".zip");
        return Made{zip, testing_support::read_file(zip.string() + ".minisig"),
                    testing_support::read_file(out / "release.json")};
    }

    // Signs `file` into a fresh .minisig and answers its text.
    std::string sign(const stdfs::path& file, const std::string& comment, const KeyPair& key, bool legacy = false)
    {
        auto sig = m_dir / ("sig-" + std::to_string(m_signatures++) + ".minisig");
        std::vector<std::string> argv{"minisign",   "-S", "-s",   key.secret_file.string(), "-m", file.string(), "-x",
                                      sig.string(), "-t", comment};
        if (legacy)
            argv.push_back("-l");
        run_or_throw(argv);
        return testing_support::read_file(sig);
    }

    // minisign's own verdict, requiring the prehashed kind as we do.
    bool minisign_accepts(const stdfs::path& file, const std::string& signature)
    {
        auto sig = m_dir / "oracle.minisig";
        testing_support::write_file(sig, signature);
        auto out = process::run({"minisign", "-V", "-H", "-q", "-p", trusted.public_file.string(), "-m", file.string(),
                                 "-x", sig.string()});
        return out && out->success();
    }

    const stdfs::path& dir() const { return m_dir.path(); }

    testing_support::TempDir m_dir;
    KeyPair trusted;
    KeyPair other;

private:
    KeyPair make_keys(const std::string& name)
    {
        KeyPair keys{m_dir / (name + ".pub"), m_dir / (name + ".key")};
        run_or_throw({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
        return keys;
    }
    int m_signatures = 0;
};

} // namespace release_kit
