/*
 * Checks that starting at login is held entirely in one desktop entry file, which setEnabled
 * writes or removes and status reads back. LoginRig places that entry below a temporary folder,
 * away from the user's own autostart folder. setEnabled answers with nothing on success and with a
 * failure otherwise. Two tests also run desktop-file-validate, so that command has to be
 * installed.
 */
#include "quillbay/program/login-item.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay::program {
namespace {

namespace fs = std::filesystem;

// The autostart folder is only named here, so enabling has to create it. The place is built from
// folder, which must therefore be declared first.
struct LoginRig {
    testsupport::TemporaryFolder folder;
    LoginItem::Place place{folder / "config" / "autostart" / "quillbay.desktop", "/opt/quillbay/bin/quillbay"};
};

TEST(LoginItem, TheAutostartEntryIsTheState) {
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // none: no file
        LoginItem::Status status;
    };
    // Hidden turns the entry off only as a whole key inside the [Desktop Entry] group, with or
    // without spaces round the equals sign. The same line under an action group, or a longer key
    // that merely begins with Hidden, changes nothing. The second case names a program other than
    // the rig's and is still enabled, so Exec plays no part.
    const Case cases[] = {
        {"no file", std::nullopt, LoginItem::Status::notRegistered},
        {"our entry", LoginItem::desktopEntry("/usr/bin/quillbay"), LoginItem::Status::enabled},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=quillbay\nHidden=true\n", LoginItem::Status::notRegistered},
        {"hidden with spaces", "[Desktop Entry]\nHidden = true\n", LoginItem::Status::notRegistered},
        {"not hidden", "[Desktop Entry]\nHidden=false\n", LoginItem::Status::enabled},
        {"hidden in another group", "[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n", LoginItem::Status::enabled},
        {"a longer key", "[Desktop Entry]\nHiddenFromMenus=true\n", LoginItem::Status::enabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so an entry from an earlier one cannot be found.
        LoginRig rig;
        if (c.entry) {
            fs::create_directories(rig.place.entry.parent_path());
            testsupport::writeFile(rig.place.entry, *c.entry);
        }
        EXPECT_EQ(LoginItem::status(rig.place), c.status);
    }
}

TEST(LoginItem, EnablingWritesAnEntryTheDesktopAcceptsAndDisablingRemovesIt) {
    LoginRig rig;
    EXPECT_EQ(LoginItem::setEnabled(true, rig.place), std::nullopt);
    EXPECT_EQ(LoginItem::status(rig.place), LoginItem::Status::enabled);
    const auto validated = testsupport::runCommand({"desktop-file-validate", rig.place.entry.string()});
    EXPECT_EQ(validated.status, 0) << validated.output << validated.error;
    // The newlines on both sides ask for the whole line; this path has no reserved characters and
    // stays unquoted.
    EXPECT_NE(testsupport::readFile(rig.place.entry).find("\nExec=/opt/quillbay/bin/quillbay\n"), std::string::npos);

    // Already on: nothing is written again.
    const auto written = fs::last_write_time(rig.place.entry);
    ::chmod(rig.place.entry.c_str(), 0400);
    // The entry is read-only by now, so for an ordinary user a second write in place would fail,
    // and any write would move the time compared next.
    EXPECT_EQ(LoginItem::setEnabled(true, rig.place), std::nullopt);
    EXPECT_EQ(fs::last_write_time(rig.place.entry), written);

    // The read-only mode does not prevent this: removing a file needs write permission on its
    // folder, not on the file.
    EXPECT_EQ(LoginItem::setEnabled(false, rig.place), std::nullopt);
    EXPECT_FALSE(fs::exists(rig.place.entry));
    // With no entry left to remove, disabling still succeeds.
    EXPECT_EQ(LoginItem::setEnabled(false, rig.place), std::nullopt);

    // A hidden entry counts as off: enabling replaces it, disabling leaves it as it is.
    testsupport::writeFile(rig.place.entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(LoginItem::setEnabled(false, rig.place), std::nullopt);
    EXPECT_EQ(testsupport::readFile(rig.place.entry), "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(LoginItem::setEnabled(true, rig.place), std::nullopt);
    EXPECT_EQ(LoginItem::status(rig.place), LoginItem::Status::enabled);
}

TEST(LoginItem, AProgramPathWithReservedCharactersIsQuoted) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // For a$b the quoting puts a backslash before the dollar sign, and the entry's own string
    // escaping doubles it, so the file holds two backslashes, written as four in this literal. A
    // percent sign would start a field code, so it is doubled, and it needs no quotes.
    const Case cases[] = {
        {"/opt/Quill Bay/quillbay", "Exec=\"/opt/Quill Bay/quillbay\""},
        {"/opt/a$b/quillbay", "Exec=\"/opt/a\\\\$b/quillbay\""},
        {"/opt/100%/quillbay", "Exec=/opt/100%%/quillbay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LoginRig rig;
        rig.place.executable = c.path;
        ASSERT_EQ(LoginItem::setEnabled(true, rig.place), std::nullopt);
        const std::string text = testsupport::readFile(rig.place.entry);
        EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << text;
        const auto validated = testsupport::runCommand({"desktop-file-validate", rig.place.entry.string()});
        EXPECT_EQ(validated.status, 0) << validated.output << validated.error;
    }
}

TEST(LoginItem, AFolderThatCannotBeWrittenIsAFailure) {
    LoginRig rig;
    // A regular file named config makes it impossible to create config/autostart below it.
    testsupport::writeFile(rig.folder / "config", "a file where the folder should be");
    const auto failure = LoginItem::setEnabled(true, rig.place);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->underlying.empty());
    // The blocked path has to read as off, not raise an error.
    EXPECT_EQ(LoginItem::status(rig.place), LoginItem::Status::notRegistered);
}

}  // namespace
}  // namespace quillbay::program
