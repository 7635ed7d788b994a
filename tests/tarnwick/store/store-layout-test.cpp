/*
 * Checks where a store puts its root and what ensureLayout and refreshReadme write there. The root
 * comes from an explicit path, then QUILL_HOME, then the home folder, and a leading "~" is
 * expanded. Laying out fills in what is missing, and a README is replaced only when its digest is
 * among the shipped ones, so the user's edits survive repeated runs.
 */
#include <pwd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Sorts the names, since a directory iterator gives them in no fixed order. Hidden entries are
// included, so a temporary left behind would fail the comparisons.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StoreLayout, LaysOutAMissingFolderAndIsIdempotent) {
    TemporaryFolder folder;
    Store store(folder / "deep" / "store");
    store.ensureLayout();
    EXPECT_EQ(entriesOf(store.root()),
              (std::vector<std::string>{"README.md", "daily", "inbox", "notes", "vocabulary.md"}));
    EXPECT_EQ(readFile(store.root() / "README.md"), Store::readme());
    EXPECT_EQ(readFile(store.root() / "vocabulary.md"), Vocabulary::templateText);

    // An edited README and an emptied vocabulary stay as the user left them.
    writeFile(store.root() / "README.md", "my own notes\n");
    writeFile(store.root() / "vocabulary.md", "");
    store.ensureLayout();
    EXPECT_EQ(readFile(store.root() / "README.md"), "my own notes\n");
    EXPECT_EQ(readFile(store.root() / "vocabulary.md"), "");
    EXPECT_EQ(entriesOf(store.root()).size(), 5u);
}

TEST(StoreLayout, ReplacesOnlySmallRegularShippedReadmes) {
    TemporaryFolder folder;
    const std::string old = "# Quill\n\nan older text\n";
    // The digest of the 65,537-byte text is listed too, so only its size can be the reason for
    // refusing it.
    std::set<std::string> shipped{sha256Hex(old), sha256Hex(std::string(65536, 'x')), sha256Hex(std::string(65537, 'x'))};
    auto path = folder / "README.md";

    struct Case {
        std::string name;
        std::function<void()> make;
        bool replaced;
    };
    const Case cases[] = {
        {"missing", [&] {}, true},
        {"shipped", [&] { writeFile(path, old); }, true},
        {"one character changed", [&] { writeFile(path, old + " "); }, false},
        {"exactly 65,536 bytes", [&] { writeFile(path, std::string(65536, 'x')); }, true},
        {"65,537 bytes", [&] { writeFile(path, std::string(65537, 'x')); }, false},
        {"a link to a shipped text", [&] { writeFile(folder / "old.md", old); fs::create_symlink(folder / "old.md", path); }, false},
        {"a dangling link", [&] { fs::create_symlink(folder / "gone.md", path); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself, not the file it points to, so each case starts with nothing at
        // the path.
        fs::remove(path);
        c.make();
        // A dangling link has nothing to read, so it counts as empty here.
        std::string before = fs::exists(fs::symlink_status(path)) && fs::exists(path) ? readFile(path) : "";
        Store::refreshReadme(path, shipped);
        EXPECT_EQ(readFile(path) == Store::readme(), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(readFile(path), before);
        }
    }
}

TEST(StoreOpen, ChoosesTheRoot) {
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    EXPECT_EQ(Store::open(folder / "given", {{"QUILL_HOME", "/elsewhere"}}, home).root(), folder / "given");
    EXPECT_EQ(Store::open(std::nullopt, {{"QUILL_HOME", "/elsewhere"}}, home).root(), "/elsewhere");
    // An empty QUILL_HOME counts as unset.
    EXPECT_EQ(Store::open(std::nullopt, {{"QUILL_HOME", ""}}, home).root(), home / "quill");
    EXPECT_EQ(Store::open(std::nullopt, {}, home).root(), home / "quill");
    // A relative root is made absolute against the current folder.
    EXPECT_EQ(Store::open(std::nullopt, {{"QUILL_HOME", "rel"}}, home).root(), fs::current_path() / "rel");

    const char* savedHome = std::getenv("HOME");
    // Copies the value, since setenv may invalidate the pointer getenv gave. The pointer itself is
    // later tested only for null, to choose between restoring HOME and unsetting it.
    std::string saved = savedHome ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(Store("~/notes-store").root(), home / "notes-store");
    EXPECT_EQ(Store("~").root(), home);
    // "~name" takes the home folder from the password database, so the changed HOME has no effect
    // on it.
    EXPECT_EQ(Store("~root/x").root(), fs::path(getpwnam("root")->pw_dir) / "x");
    savedHome ? setenv("HOME", saved.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace tarnwick
