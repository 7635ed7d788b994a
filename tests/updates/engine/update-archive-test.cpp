/*
 * Checks the two steps that turn a downloaded archive into a copy ready to install: unpacking it
 * into a staging folder, then confirming that the folder holds the offered version. Well-formed
 * trees are compared with what the tar command makes of them. Archives that tar would not normally
 * write are crafted from a JSON list of entries, and their refusals are compared by full message.
 * The second step needs a successful first one, so its test asserts an empty unpacking error
 * before it looks at the staged files.
 */
#include <gtest/gtest.h>

#include "platform/files/mapped-file.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"
#include "updates/engine/update-archive.hpp"
#include "updates/engine/update-engine-error.hpp"

namespace updates {
namespace {

namespace fs = std::filesystem;

// Unpacks archive into a fresh folder named staging; the error's description, or "" when it unpacked.
std::string unpackInto(const fs::path& archive, const fs::path& staging) {
    fs::create_directory(staging);
    // Declared outside the try block so that the bytes stay mapped for the whole unpacking, also
    // while an error is on its way out.
    const platform::MappedFile mapped(archive);
    try {
        EXPECT_TRUE(unpackUpdateArchive(mapped.bytes(), staging, [](double) {}));
    } catch (const UpdateEngineError& error) {
        return error.description();
    }
    return "";
}

// Python's tarfile writes the entries into the next numbered archive of folder, which is
// unpacked into staging-<number>; what unpackInto gives, and the staging folder.
std::pair<std::string, fs::path> unpackCrafted(const fs::path& folder, const std::string& entries) {
    // The counter lives as long as the process, so several archives crafted in one temporary
    // folder get different names, and so do their staging folders.
    static int made = 0;
    const fs::path archive = folder / (std::to_string(++made) + ".tar.gz");
    updatetest::craftArchive(archive, entries);
    const fs::path staging = folder / ("staging-" + std::to_string(made));
    return {unpackInto(archive, staging), staging};
}

TEST(UpdateArchive, UnpacksWhatTarUnpacks) {
    testsupport::TemporaryFolder folder;
    const fs::path tree = folder / "tree";
    updatetest::writeInstalledCopy(tree, "2.0");
    fs::create_directories(tree / "share" / "doc" / "empty");
    testsupport::writeFile(tree / "share" / "doc" / "zero", "");
    fs::create_symlink("../lib/libquill.so", tree / "bin" / "library");
    // A link to its own folder is allowed, as it stays inside the tree. Code that followed links
    // while walking the tree would go round in circles here.
    fs::create_symlink(".", tree / "share" / "here");
    // Comes after the files inside are written, because an ordinary user cannot create entries in
    // a folder of mode 0555. The unpacker meets the same problem and has to put such a mode on
    // after the folder's contents.
    fs::permissions(tree / "share" / "doc", fs::perms(0555));
    fs::permissions(tree / "quillbay-install.json", fs::perms(0600));
    std::string large(3 << 20, '\0');
    // Fills 3 MiB with varying bytes, for example 60 at index 1 and 120 at index 2, so that a lost
    // or swapped block changes the content. A file of zeros would hide that.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 40503u) >> 7);
    testsupport::writeFile(tree / "lib" / "large.bin", large);
    const fs::path archive = folder / "tree.tar.gz";
    updatetest::tarTree(tree, archive);

    fs::create_directory(folder / "by-tar");
    // The system's tar gives the reference result for the same archive, including modes and links.
    const auto untarred = testsupport::runCommand({"tar", "-xzf", archive.string(), "-C", (folder / "by-tar").string()});
    ASSERT_EQ(untarred.status, 0) << untarred.error;

    fs::create_directory(folder / "staging");
    const platform::MappedFile mapped(archive);
    std::vector<double> progress;
    ASSERT_TRUE(unpackUpdateArchive(mapped.bytes(), folder / "staging", [&](double f) { progress.push_back(f); }));
    EXPECT_EQ(updatetest::snapshotTree(folder / "staging"), updatetest::snapshotTree(folder / "by-tar"));
    // The mode of the top folder is compared on its own, next to the comparison of the trees.
    EXPECT_EQ(fs::status(folder / "staging").permissions(), fs::status(folder / "by-tar").permissions());
    // Must be an assertion that ends the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_NO_THROW(checkStagedCopy(folder / "staging", "2.0"));
}

TEST(UpdateArchive, RefusesEntriesThatWouldLandOutsideTheStagingFolder) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::string name, entries, reason;
    };
    // The message repeats the path as the archive spells it: "./a" is recognised as the same path
    // as "a", yet reported as "./a". Links are judged by their target text from the folder they
    // stand in, so bin/x -> ../../etc climbs one level too far.
    const std::vector<Case> cases = {
        {"parent path", R"([{"name": "../x", "data": "x"}])",
         "the update archive holds a path that leads out of its folder (../x)."},
        {"parent inside a path", R"([{"name": "bin/../../x", "data": "x"}])",
         "the update archive holds a path that leads out of its folder (bin/../../x)."},
        {"absolute path", R"([{"name": "/x", "data": "x"}])", "the update archive holds an absolute path (/x)."},
        {"absolute link", R"([{"name": "x", "type": "symlink", "target": "/etc/passwd"}])",
         "the update archive holds a link that leads out of its folder (x -> /etc/passwd)."},
        {"link climbing out", R"([{"name": "bin/x", "type": "symlink", "target": "../../etc"}])",
         "the update archive holds a link that leads out of its folder (bin/x -> ../../etc)."},
        // Through a link to "." the ".." would climb from the staging folder itself.
        {"link climbing after descending", R"([{"name": "here", "type": "symlink", "target": "."},
                                              {"name": "x", "type": "symlink", "target": "here/../etc"}])",
         "the update archive holds a link that leads out of its folder (x -> here/../etc)."},
        {"path through a link", R"([{"name": "lib", "type": "symlink", "target": "."},
                                   {"name": "lib/x", "data": "x"}])",
         "the update archive writes through a link or a file (lib/x)."},
        {"hard link", R"([{"name": "a", "data": "a"}, {"name": "b", "type": "hardlink", "target": "a"}])",
         "the update archive holds a hard link (b -> a)."},
        {"named pipe", R"([{"name": "pipe", "type": "fifo"}])",
         "the update archive holds a device, a named pipe or a socket (pipe)."},
        {"device", R"([{"name": "null", "type": "chr"}])",
         "the update archive holds a device, a named pipe or a socket (null)."},
        {"named twice", R"([{"name": "a", "data": "a"}, {"name": "./a", "data": "b"}])",
         "the update archive names one path twice (./a)."},
        {"file where a folder stands", R"([{"name": "d", "type": "dir"}, {"name": "d", "data": "b"}])",
         "the update archive names one path twice (d)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpackCrafted(folder.path(), c.entries).first, c.reason);
        // Nothing was written outside the staging folder.
        for (const auto& entry : fs::directory_iterator(folder.path()))
            EXPECT_TRUE(entry.path().extension() == ".gz" || entry.path().filename().string().rfind("staging-", 0) == 0)
                << entry.path();
    }

    const fs::path cut = folder / "cut.tar.gz";
    // The 100000 bytes of data make the entry reach well beyond the header, and half of the
    // compressed file is then cut away.
    updatetest::craftArchive(cut, R"([{"name": "a", "data": ")" + std::string(100000, 'a') + R"("}])");
    const std::string whole = testsupport::readFile(cut);
    testsupport::writeFile(cut, whole.substr(0, whole.size() / 2));
    // rfind with position 0 tests for a prefix. The detail in the parentheses is left open.
    EXPECT_EQ(unpackInto(cut, folder / "staging-cut").rfind("the update archive is damaged (", 0), 0u);
}

// An archive made under a loose umask (or on purpose) installs nothing that others can
// change: the group's and others' write bits go, with the set-id bits; the rest stays.
TEST(UpdateArchive, InstalledModesLoseTheGroupsAndOthersWrite) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::string name;
        int archived, installed;
    };
    // The installed mode is the archived one without 06022. For share/set-id, 06775 loses the
    // set-id bits and the group's write bit and becomes 0755; 0444 and 0700 have nothing to lose.
    const std::vector<Case> cases = {
        {"bin/quillbay", 0777, 0755}, {"lib/shared.so", 0666, 0644}, {"lib/private", 0700, 0700},
        {"share/read-only", 0444, 0444}, {"share/set-id", 06775, 0755}, {"share/group", 0570, 0550},
    };
    // JSON has no octal numbers, so modes are written in decimal: 511 is 0777 and 502 is 0766. The
    // list has no entry for lib, though two files lie in it.
    std::string entries = R"([{"name": "bin", "type": "dir", "mode": 511}, {"name": "share", "type": "dir", "mode": 502})";
    for (const Case& c : cases)
        entries += R"(, {"name": ")" + c.name + R"(", "data": "x", "mode": )" + std::to_string(c.archived) + "}";
    const auto [error, staging] = unpackCrafted(folder.path(), entries + "]");
    ASSERT_EQ(error, "");
    // Reads the mode of the entry itself without following a link. The value includes the set-id
    // bits, so one that survived would show up in the comparison.
    const auto modeOf = [&](const std::string& name) { return static_cast<int>(fs::symlink_status(staging / name).permissions()); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeOf(c.name), c.installed);
    }
    EXPECT_EQ(modeOf("bin"), 0755);    // archived 0777
    EXPECT_EQ(modeOf("share"), 0744);  // archived 0766
}

TEST(UpdateArchive, TheStagedCopyMustBeTheOfferedVersion) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::string name, entries, reason;
    };
    const std::string manifest = R"({"name": "quillbay-install.json", "data": "{\"version\": \"2.0\"}"})";
    // Ends in a comma and a blank so that further entries can follow directly. The case without a
    // manifest cuts these two characters off again, since a JSON list may not end in a comma. Mode
    // 493 is 0755.
    const std::string engine = R"({"name": "lib/quillbay/libtextnorm-fst.so", "data": "e"}, {"name": "lib/quillbay/quillbay-http", "data": "h", "mode": 493}, )";
    // Required files must be regular files: a link is refused even when its target is in the
    // archive. The version is compared as text, so 2.0.0 does not pass for 2.0. The manifest "[2]"
    // is valid JSON but has no version, which gives a different message from a missing manifest.
    const std::vector<Case> cases = {
        {"complete", R"([{"name": "bin/quillbay", "data": "x", "mode": 493}, )" + engine + manifest + "]", ""},
        {"no bin/quillbay", "[" + engine + manifest + "]", "the update archive holds no bin/quillbay."},
        {"no grammar engine", R"([{"name": "bin/quillbay", "data": "x", "mode": 493}, )" + manifest + "]",
         "the update archive holds no lib/quillbay/libtextnorm-fst.so."},
        {"grammar engine a link",
         R"([{"name": "bin/quillbay", "data": "x"}, {"name": "lib/engine.so", "data": "e"}, {"name": "lib/quillbay/libtextnorm-fst.so", "type": "symlink", "target": "../engine.so"}, )" +
             manifest + "]",
         "the update archive holds no lib/quillbay/libtextnorm-fst.so."},
        {"no HTTP helper", R"([{"name": "bin/quillbay", "data": "x", "mode": 493}, {"name": "lib/quillbay/libtextnorm-fst.so", "data": "e"}, )" + manifest + "]",
         "the update archive holds no lib/quillbay/quillbay-http."},
        {"bin/quillbay a link", R"([{"name": "bin/real", "data": "x"}, {"name": "bin/quillbay", "type": "symlink", "target": "real"}, )" + manifest + "]",
         "the update archive holds no bin/quillbay."},
        {"no manifest", R"([{"name": "bin/quillbay", "data": "x"}, )" + engine.substr(0, engine.size() - 2) + "]",
         "the update archive holds no readable quillbay-install.json."},
        {"another version", R"([{"name": "bin/quillbay", "data": "x"}, )" + engine + R"({"name": "quillbay-install.json", "data": "{\"version\": \"2.0.0\"}"}])",
         "the update archive's quillbay-install.json names version 2.0.0, not 2.0."},
        {"no version", R"([{"name": "bin/quillbay", "data": "x"}, )" + engine + R"({"name": "quillbay-install.json", "data": "[2]"}])",
         "the update archive's quillbay-install.json names no version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [unpacked, staging] = unpackCrafted(folder.path(), c.entries);
        // These archives are all well-formed, so a refusal must come from the check of the staged
        // copy and not from unpacking.
        ASSERT_EQ(unpacked, "");
        // Stays empty when nothing is thrown, which is what the complete copy expects.
        std::string reason;
        try {
            checkStagedCopy(staging, "2.0");
        } catch (const UpdateEngineError& error) {
            EXPECT_EQ(error.code(), UpdateEngineError::Code::archiveRefused);
            reason = error.description();
        }
        EXPECT_EQ(reason, c.reason);
    }
}

}  // namespace
}  // namespace updates
