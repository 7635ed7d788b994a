// scripts/run on a machine where everything still has to be set up: what the set-up and
// the build say reaches standard error as it happens, and standard output is quillbay's.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Callers pass only the body, since the interpreter line is added here. The mode is set after the
// file is written, so the result can be started by its path like a program.
void writeScript(const fs::path& path, const std::string& text) {
    writeFile(path, "#!/bin/sh\n" + text);
    ::chmod(path.c_str(), 0755);
}

TEST(RunScript, SaysWhatItIsDoingOnStandardErrorAndKeepsStandardOutputForQuillbay) {
    TemporaryFolder folder;
    fs::create_directories(folder / "scripts");
    fs::copy_file(testsupport::sourceDirectory() / "scripts" / "run", folder / "scripts" / "run");
    ::chmod((folder / "scripts" / "run").c_str(), 0755);
    // Stand-ins that talk on standard output, as apt and the build do.
    writeScript(folder / "scripts" / "setup", "echo 'setup: installing libfmt-dev'\n");
    // The quoting decides who expands $*. In the first echo it sits in double quotes, so build
    // expands it to its own arguments, here quillbay-app. In the printf it sits in single quotes
    // and is written out untouched, so the generated quillbay expands it later to --help.
    writeScript(folder / "scripts" / "build",
                "echo \"[1/2] Building CXX object main.cpp.o for $*\"\n"
                "echo '[2/2] Linking CXX executable bin/quillbay'\n"
                "mkdir -p \"$QUILLBAY_BUILD_DIR/bin\"\n"
                "printf '#!/bin/sh\\necho \"quillbay $*\"\\n' > \"$QUILLBAY_BUILD_DIR/bin/quillbay\"\n"
                "chmod +x \"$QUILLBAY_BUILD_DIR/bin/quillbay\"\n");

    auto result = testsupport::runCommand(
        {"env", "QUILLBAY_BUILD_DIR=" + (folder / "build").string(), (folder / "scripts" / "run").string(), "--help"});
    EXPECT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.output, "quillbay --help\n");
    for (const std::string said : {"setup: installing libfmt-dev\n", "run: building quillbay in ",
                                   "[1/2] Building CXX object main.cpp.o for quillbay-app\n",
                                   "[2/2] Linking CXX executable bin/quillbay\n"}) {
        // Standard error is searched, not compared whole, because the folder named after "run:
        // building quillbay in " differs from one run to the next.
        EXPECT_NE(result.error.find(said), std::string::npos) << said << " in " << result.error;
    }
}

TEST(RunScript, ABuildFolderOfAnotherUserIsReportedWithTheCommandThatGivesItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    TemporaryFolder folder;
    fs::create_directories(folder / "scripts");
    fs::copy_file(testsupport::sourceDirectory() / "scripts" / "run", folder / "scripts" / "run");
    ::chmod((folder / "scripts" / "run").c_str(), 0755);
    writeScript(folder / "scripts" / "setup", "echo 'setup ran' >&2\n");
    writeScript(folder / "scripts" / "build", "echo 'build ran' >&2\n");
    fs::create_directories(folder / "build");
    // The message must name the folder's owner, so the test assumes no name for this id and reads
    // it back with stat below.
    ASSERT_EQ(::chown((folder / "build").c_str(), 65534, 65534), 0);

    auto result = testsupport::runCommand(
        {"env", "QUILLBAY_BUILD_DIR=" + (folder / "build").string(), (folder / "scripts" / "run").string(), "--help"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    // stat and id both end their output with a newline, which the size() - 1 below cuts off before
    // the names go into the expected sentence.
    const std::string owner = testsupport::runCommand({"stat", "-c", "%U", (folder / "build").string()}).output;
    const std::string me = testsupport::runCommand({"id", "-un"}).output;
    EXPECT_EQ(result.error, "run: the build folder " + (folder / "build").string() + " belongs to " + owner.substr(0, owner.size() - 1) +
                                ", not to " + me.substr(0, me.size() - 1) + "; give it back with: sudo chown -R " +
                                me.substr(0, me.size() - 1) + " \"" + (folder / "build").string() + "\"\n");
}

}  // namespace
