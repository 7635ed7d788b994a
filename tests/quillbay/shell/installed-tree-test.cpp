// What `cmake --install` puts under a prefix: every file a Debian package or a desktop needs,
// each one checked by the tool that desktop uses to read it.

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "support/project-version.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;

fs::path buildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// The manual page's text with troff's escaped hyphens made plain.
std::string manualText(const fs::path& page) { return std::regex_replace(testsupport::readFile(page), std::regex(R"(\\-)"), "-"); }

TEST(InstalledTree, HoldsTheProgramsTheirDesktopFilesIconsAndManualPages) {
    testsupport::TemporaryFolder folder;
    const fs::path prefix = folder / "usr";
    const auto installed = testsupport::runCommand({"cmake", "--install", buildFolder().string(), "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.error;

    const std::vector<std::string> files = {
        "bin/quillbay",
        "bin/quill",
        "share/applications/quillbay.desktop",
        "share/metainfo/app.quillbay.Quillbay.metainfo.xml",
        "share/icons/hicolor/scalable/apps/quillbay.svg",
        "share/icons/hicolor/symbolic/apps/quillbay-symbolic.svg",
        "share/man/man1/quill.1",
        "share/man/man1/quillbay.1",
        "lib/quillbay/libtextnorm-fst.so",  // where bin/quillbay opens it
        "lib/quillbay/quillbay-http",       // where the programs start their HTTP transfers
    };
    for (const auto& file : files) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_EQ(::access((prefix / "lib/quillbay/quillbay-http").c_str(), X_OK), 0);

    // The programs run from where they were installed and say the project's version.
    for (const std::string program : {"quillbay", "quill"}) {
        SCOPED_TRACE(program);
        const auto version = testsupport::runCommand({"env", "-u", "DISPLAY", (prefix / "bin" / program).string(), "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output.rfind(program + " " + testsupport::projectVersion(), 0), 0u) << version.output;
    }

    const auto desktop = testsupport::runCommand({"desktop-file-validate", (prefix / files[2]).string()});
    EXPECT_EQ(desktop.status, 0) << desktop.output << desktop.error;
    EXPECT_EQ(desktop.output, "");
    const auto metainfo = testsupport::runCommand({"appstreamcli", "validate", "--no-net", "--no-color", (prefix / files[3]).string()});
    EXPECT_EQ(metainfo.status, 0) << metainfo.output << metainfo.error;
    EXPECT_NE(testsupport::readFile(prefix / files[3]).find("version=\"" + testsupport::projectVersion() + "\""), std::string::npos);

    // Each PNG is as large as its folder says, read by ImageMagick.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        const fs::path png = prefix / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps/quillbay.png";
        const auto identified = testsupport::runCommand({"identify", "-format", "%w %h %[opaque]", png.string()});
        ASSERT_EQ(identified.status, 0) << identified.error;
        // Rounded corners: not opaque.
        EXPECT_EQ(identified.output, std::to_string(size) + " " + std::to_string(size) + " false");
    }
    // The symbolic icon is one colour on a 16-unit box, as the desktop recolours it.
    const char* svgCheck =
        "import sys, xml.etree.ElementTree as tree\n"
        "root = tree.parse(sys.argv[1]).getroot()\n"
        "fills = {path.get('fill') for path in root.iter('{http://www.w3.org/2000/svg}path')}\n"
        "print(root.get('viewBox'), sorted(fills))\n";
    const auto symbolic = testsupport::runCommand({testsupport::systemPython(), "-c", svgCheck, (prefix / files[5]).string()});
    EXPECT_EQ(symbolic.output, "0 0 16 16 ['#2e3436']\n") << symbolic.error;

    // The manual pages are made from --help: every mode and subcommand is in them.
    struct Page {
        std::string page, program;
        std::vector<std::string> mentions;
    };
    const std::vector<Page> pages = {
        {"quillbay.1", "quillbay", {"--decode-status", "--probe", "--render", "--selftest", "--version"}},
        {"quill.1", "quill", {"status", "ingest", "waveform", "migrate", "delete", "--version"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.page);
        const std::string text = manualText(prefix / "share/man/man1" / page.page);
        EXPECT_NE(text.find(".TH " + [&] {
            std::string upper = page.program;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return upper;
        }() + " \"1\""), std::string::npos) << text.substr(0, 400);
        EXPECT_NE(text.find(testsupport::projectVersion()), std::string::npos);
        for (const auto& mention : page.mentions) EXPECT_NE(text.find(mention), std::string::npos) << mention;
    }
}

}  // namespace
}  // namespace quillbay
