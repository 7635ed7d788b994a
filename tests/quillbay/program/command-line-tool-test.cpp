// The link that makes the carried quill reachable from a terminal, in a folder of the test's.

#include <gtest/gtest.h>

#include "quillbay/program/command-line-tool.hpp"
#include "support/support.hpp"

namespace quillbay::program {
namespace {

namespace fs = std::filesystem;

// Lays out an app folder that carries quill, while bin is only named and not made, so the first
// install has to create it. The folder member comes first because app and bin are built from it.
struct ToolFolders {
    testsupport::TemporaryFolder folder;
    fs::path app = folder / "Quillbay";
    fs::path bin = folder / "bin";
    ToolFolders() {
        fs::create_directories(app);
        testsupport::writeFile(app / "quill", "#!/bin/sh\n");
    }
    CommandLineTool tool() const { return CommandLineTool(app / "quill", bin / "quill"); }
};

TEST(CommandLineTool, LinksRepointsAndReplacesAFile) {
    ToolFolders folders;
    const CommandLineTool tool = folders.tool();
    EXPECT_TRUE(tool.isCarried());
    EXPECT_FALSE(tool.isInstalled());

    // The folder is made when missing.
    EXPECT_EQ(tool.install(), CommandLineTool::Result(CommandLineTool::Installed{}));
    EXPECT_TRUE(tool.isInstalled());
    // read_symlink returns the stored target without resolving it, so the link must hold the
    // carried path itself.
    EXPECT_EQ(fs::read_symlink(tool.link()), tool.carried());
    // Again over its own link.
    EXPECT_EQ(tool.install(), CommandLineTool::Result(CommandLineTool::Installed{}));
    EXPECT_TRUE(tool.isInstalled());

    struct Case {
        const char* what;
        std::function<void(const fs::path& link)> make;
    };
    // A real file, so a link to it works and yet is not an installed one: what counts is where the
    // link points.
    const fs::path other = folders.folder / "Other copy" / "quill";
    fs::create_directories(other.parent_path());
    testsupport::writeFile(other, "#!/bin/sh\n");
    // Each case puts something at the link's path that install must replace. The relative link
    // resolves from bin to the carried quill itself and still does not count as installed, so the
    // stored target decides. The dangling link is there because fs::exists follows links and would
    // call its path free, although the name is taken.
    const Case cases[] = {
        {"a link to another copy", [&](const fs::path& link) { fs::create_symlink(other, link); }},
        {"a relative link to the same tool", [&](const fs::path& link) { fs::create_symlink("../Quillbay/quill", link); }},
        {"a regular file", [](const fs::path& link) { testsupport::writeFile(link, "old"); }},
        {"a dangling link", [&](const fs::path& link) { fs::create_symlink(folders.folder / "gone", link); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the link left by the previous round. create_symlink fails on a name in use, and
        // writing the regular file through the old link would change the carried tool.
        fs::remove(tool.link());
        c.make(tool.link());
        EXPECT_FALSE(tool.isInstalled());
        EXPECT_EQ(tool.install(), CommandLineTool::Result(CommandLineTool::Installed{}));
        EXPECT_TRUE(tool.isInstalled());
    }
}

TEST(CommandLineTool, ABuildWithoutTheToolSaysSo) {
    ToolFolders folders;
    fs::remove(folders.app / "quill");
    const CommandLineTool tool = folders.tool();
    EXPECT_FALSE(tool.isCarried());
    EXPECT_EQ(tool.install(), CommandLineTool::Result(CommandLineTool::Failure{"This build does not carry the quill command."}));
    // The refusal comes before any folder is made, so a failed install leaves no trace.
    EXPECT_FALSE(fs::exists(folders.bin));
}

TEST(CommandLineTool, AFolderThatCannotTakeTheLinkGetsACommandThatQuotesThePath) {
    testsupport::TemporaryFolder folder;
    // A folder name a shell would otherwise split, expand or run.
    const fs::path app = folder / "My Apps \"1\" $(touch x) `touch x` \\ end";
    fs::create_directories(app);
    testsupport::writeFile(app / "quill", "#!/bin/sh\n");
    // Below a regular file no folder can be made, whoever runs the test.
    testsupport::writeFile(folder / "blocked", "");
    const fs::path bin = folder / "blocked" / "bin";
    const CommandLineTool tool(app / "quill", bin / "quill");

    const auto result = tool.install();
    // Stops the test here on another result, since std::get would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<CommandLineTool::Failure>(result));
    const std::string message = std::get<CommandLineTool::Failure>(result).message;
    EXPECT_EQ(message, CommandLineTool::unwritableMessage(tool.carried(), tool.link()));
    const std::string head = bin.string() + " isn't writable. Run this in a terminal instead:\n";
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    std::string command = message.substr(head.size());
    ASSERT_EQ(command.rfind("sudo ln -sf \"", 0), 0u) << command;
    // The command has to stay on one line, or a terminal would run the pasted text in pieces.
    EXPECT_EQ(command.find('\n'), std::string::npos);

    // The same words, printed instead of linked, one per line.
    command.replace(0, std::string("sudo ln -sf").size(), "printf '%s\\n'");
    // A real shell parses the two quoted paths without needing root. The temporary folder is
    // passed as $1 and entered first, so if the quoting let touch x run, the file x would appear
    // there for the last check to find. The extra sh only fills $0.
    const auto run = testsupport::runCommand({"/bin/sh", "-c", "cd \"$1\" && " + command, "sh", folder.path().string()});
    EXPECT_EQ(run.status, 0) << run.error;
    // printf repeats its format for each argument, so exactly two lines show that no path was
    // split at its spaces.
    EXPECT_EQ(run.output, (app / "quill").string() + "\n" + (bin / "quill").string() + "\n");
    EXPECT_FALSE(fs::exists(folder / "x"));
}

}  // namespace
}  // namespace quillbay::program
