/*
 * Tests the path from a gzipped OpenFst grammar to a working transducer, and the engine module
 * that is opened at run time to apply it. Damaged grammar data ends the process, while an engine
 * that can't be found or opened, or that comes from another build, raises an exception whose
 * message gives the reason. Loading leaves lasting marks on a process, such as mapped libraries,
 * so several tests do their work in a child process and report through its exit code and stderr.
 * The last two tests form a pair: one launches the other in a copied program.
 */
#include "textnorm/fst/transducer.hpp"
#include "textnorm/fst/transducer-engine.hpp"

#include "fst-fixtures.hpp"
#include "textnorm/textnorm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <vector>

namespace textnorm::fst {
namespace {

namespace fs = std::filesystem;
using textnorm::testing::compiledFst;
using textnorm::testing::gzipped;

Grammar load(const std::string& member) { return load_gz(reinterpret_cast<const unsigned char*>(member.data()), member.size()); }

// Offsets in the binary header: magic, then the length-prefixed "vector" and "standard".
constexpr std::size_t typeOffset = 4 + 4;                    // "vector"
// Six letters of "vector" and the next four-byte length put this at 8 + 6 + 4 = 18, the version at
// 26 and the flags at 30.
constexpr std::size_t arcTypeOffset = typeOffset + 6 + 4;    // "standard"
constexpr std::size_t versionOffset = arcTypeOffset + 8;
constexpr std::size_t flagsOffset = versionOffset + 4;

// Labels are character codes, so the first arc turns "a" into "b" and the second adds "c" without
// reading input. State 1 has infinite final weight, which means not final: the path must go on to
// state 2, giving "bc" and not "b".
TEST(GrammarLoader, ReadsWhatOpenFstWrote) {
    testsupport::TemporaryFolder folder;
    std::string binary = compiledFst(folder, "0 1 97 98 0.5\n1 2 0 99 -1\n2\n1 Infinity\n");
    ASSERT_EQ(binary.substr(typeOffset, 6), "vector");
    ASSERT_EQ(binary.substr(arcTypeOffset, 8), "standard");
    Grammar grammar = load(gzipped(binary));
    EXPECT_EQ(stateCount(*grammar), 3u);
    EXPECT_EQ(engine::apply(*grammar, "a"), "bc");
}

TEST(GrammarLoader, DamagedGrammarsStopTheProcess) {
    testsupport::TemporaryFolder folder;
    const std::string binary = compiledFst(folder, "0 1 97 98 0\n1\n");
    // Overwrites bytes in place without changing the length, so the fields after the edited one
    // keep their offsets.
    auto edited = [&](std::size_t offset, const std::string& bytes) {
        std::string copy = binary;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    auto int32 = [](std::int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    std::string member = gzipped(binary);
    std::string damagedDeflate = member;
    // The fixed gzip header fills bytes 0 to 9, so these two lie beyond it. Flipping all their
    // bits guarantees that they change.
    damagedDeflate[12] = static_cast<char>(damagedDeflate[12] ^ 0xFF);
    damagedDeflate[13] = static_cast<char>(damagedDeflate[13] ^ 0xFF);
    struct Case {
        const char* name;
        std::string member;
        const char* message;
    };
    // The edits from "magic" on are made before compression, so the gzip layer stays valid and the
    // OpenFst check is what must fail. The text after ".*" ties each death to its own field.
    const Case cases[] = {
        {"not gzip", "plain bytes, no gzip header", "bundled grammar is valid gzip"},
        {"damaged deflate data", damagedDeflate, "bundled grammar is valid gzip"},
        {"cut gzip", member.substr(0, member.size() / 2), "bundled grammar is valid gzip"},
        {"magic", gzipped(edited(0, int32(0x12345678))), "bundled grammar is valid OpenFST binary"},
        {"type", gzipped(edited(typeOffset, "vectox")), "bundled grammar is valid OpenFST binary.*vectox"},
        {"arc type", gzipped(edited(arcTypeOffset, "standarx")), "bundled grammar is valid OpenFST binary.*standarx"},
        {"version 1", gzipped(edited(versionOffset, int32(1))), "bundled grammar is valid OpenFST binary.*version 1"},
        {"flag bits", gzipped(edited(flagsOffset, int32(0x10))), "bundled grammar is valid OpenFST binary.*flag"},
        {"truncated", gzipped(binary.substr(0, binary.size() - 6)), "bundled grammar is valid OpenFST binary.*truncated"},
    };
    // The threadsafe style starts the test program afresh for each death test and runs this test
    // again up to that statement. Googletest restores its flags after each test, so every test
    // that needs the style sets it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(load(c.member), c.message);
    }
}

// Either library counts, so the check before loading fails if even one of them is already mapped.
bool engineMapped() { return testsupport::mapsSharedObject("libfst.so") || testsupport::mapsSharedObject("libtextnorm-fst.so"); }

// In a fresh copy of this program (which links no OpenFst), where no other test has loaded a
// grammar yet: OpenFst and the engine come with the first grammar, not before.
TEST(GrammarLoader, OpenFstIsLoadedWithTheFirstGrammarAndNotBefore) {
    testsupport::TemporaryFolder folder;
    // The child runs this line too, so building the fixture must not itself map the engine.
    const std::string member = gzipped(compiledFst(folder, "0 1 97 98 0\n1\n"));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each way to fail has its own exit code: 1 for mapped too early, 2 for not mapped after
    // loading, 3 for a wrong reading. _exit leaves without running exit handlers or static
    // destructors.
    EXPECT_EXIT(
        {
            if (engineMapped()) {
                std::fputs("the engine was mapped before a grammar was loaded\n", stderr);
                _exit(1);
            }
            Grammar grammar = load(member);
            if (!engineMapped()) {
                std::fputs("a grammar was loaded without the engine mapped\n", stderr);
                _exit(2);
            }
            _exit(engine::apply(*grammar, "a") == "b" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The program looks for the engine where the build puts it: lib/quillbay beside its bin folder.
TEST(GrammarLoader, TheEngineIsWhereTheProgramLooksForIt) {
    const auto module = transducerEngineModule();
    // For a program at /x/bin/tests, the two parent_path calls give /x, and the module's folder
    // must be /x/lib/quillbay.
    EXPECT_EQ(module.parent_path(), fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "quillbay");
    EXPECT_TRUE(fs::is_regular_file(module)) << module;
}

// An engine that cannot be opened is named with the loader's reason.
TEST(GrammarLoader, AnEngineThatCannotBeOpenedIsNamedWithTheReason) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "text.so", "not a shared object");
    struct Case {
        const char* name;
        fs::path module;
        const char* reason;
    };
    // The three cases fail at different stages: finding the file, reading it as a library, and
    // looking up the entry function in a library that did open.
    const Case cases[] = {
        {"missing", folder / "lib" / "quillbay" / "libtextnorm-fst.so", "No such file"},
        {"not a shared object", folder / "text.so", "text.so"},
        {"another library", "libz.so.1", "it has no function textnorm_fst_engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            openTransducerEngine(c.module);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(message.rfind("the normaliser's grammar engine could not be loaded: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            // "libz.so.1" is a bare name that the dynamic loader finds by its own search, so only
            // the cases with a folder must show their path.
            if (c.module.has_parent_path()) {
                EXPECT_NE(message.find(c.module.string()), std::string::npos) << message;
            }
        }
    }
}

// A module of another build, here this build's own with its stamp altered or its stamp's
// name hidden, is refused before anything in it is called: a table of another layout is
// never read.
TEST(GrammarLoader, AnEngineOfAnotherBuildIsRefused) {
    testsupport::TemporaryFolder folder;
    const std::string original = testsupport::readFile(transducerEngineModule());
    const std::string stamp = transducerEngineStamp();
    // Changes just the first character, to 8 if it was 9 and to 9 otherwise, so the result always
    // differs from the real stamp and has the same length.
    const std::string other = std::string(1, stamp[0] == '9' ? '8' : '9') + stamp.substr(1);
    // Every stored copy of `from`, replaced by `to` of its length.
    auto replaced = [&](const std::string& from, const std::string& to) {
        // Equal lengths matter here: the bytes are a shared object, whose headers and tables refer
        // to file offsets that must not move.
        std::string bytes = original;
        std::size_t count = 0;
        for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++count)
            bytes.replace(at, to.size(), to);
        // Without a match the module would be unaltered and the case would test nothing.
        EXPECT_GE(count, 1u) << from;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The appended zero byte makes the search match only where the stored string ends. The second
    // case alters one character of the stamp's symbol name, so looking that name up finds nothing.
    const Case cases[] = {
        {"another stamp", replaced(stamp + '\0', other + '\0'),
         "is of build \"" + other + "\", the program of build \"" + stamp + "\""},
        {"no stamp", replaced(std::string(transducerEngineBuild) + '\0', std::string(transducerEngineBuild).replace(13, 1, "B") + '\0'),
         "carries no build stamp"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The altered copy keeps the real folder layout and file name, which the expected message
        // spells out.
        const fs::path module = folder / c.name / "lib" / "quillbay" / "libtextnorm-fst.so";
        fs::create_directories(module.parent_path());
        testsupport::writeFile(module, c.bytes);
        // In a copy of this process: the altered module loads a second OpenFst engine.
        EXPECT_EXIT(
            {
                try {
                    openTransducerEngine(module);
                    std::fputs("opened\n", stderr);
                } catch (const EngineUnavailable& error) {
                    std::fprintf(stderr, "[%s]\n", error.what());
                    _exit(0);
                }
                _exit(1);
            },
            ::testing::ExitedWithCode(0),
            "\\[the normaliser's grammar engine could not be loaded: .*/lib/quillbay/libtextnorm-fst\\.so " + c.message + "\\]");
    }
}

// The program's own folder comes from /proc/self/exe; when that cannot be read, or reads as a
// relative path, nothing is looked up relative to the working folder.
TEST(GrammarLoader, AnUnreadableExecutableLinkLooksUpNoModule) {
    testsupport::TemporaryFolder folder;
    // A link can be read without its target existing, so this one may dangle.
    fs::create_symlink("bin/quillbay", folder / "relative");
    struct Case {
        const char* name;
        fs::path link;
        const char* reason;
    };
    // Reading a path that is not a link fails with "Invalid argument", while the relative link is
    // read successfully and must be refused for its content.
    const Case cases[] = {
        {"missing", folder / "no-link", "No such file"},
        {"not a link", folder.path(), "Invalid argument"},
        {"relative", folder / "relative", "names no absolute path: bin/quillbay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const fs::path module = transducerEngineModule(c.link);
            ADD_FAILURE() << module;
        } catch (const EngineUnavailable& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("the normaliser's grammar engine could not be loaded: " + c.link.string(), 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(transducerEngineModule().is_absolute());
}

// Run by the next test only, in a copy of this program with no module beside it.
TEST(DISABLED_WithoutTheEngine, TheTextIsLeftAsWrittenAndTheProcessLives) {
    testsupport::TemporaryFolder folder;
    const fs::path log = folder / "stderr";
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    // English twice and German once: three failing calls, which together must produce a single
    // line in the log.
    std::vector<char*> results;
    for (const char* lang : {"en", "en", "de"}) results.push_back(textnorm_tn_fst("12 apples", lang));
    // Pushes anything still buffered into the log before descriptor 2 points elsewhere again.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(file);
    ::close(saved);
    for (char* result : results) EXPECT_EQ(result, nullptr) << result;
    const std::string said = testsupport::readFile(log);
    const std::string line = "textnorm: the normaliser's grammar engine could not be loaded: " +
                             (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "quillbay" / "libtextnorm-fst.so").string();
    EXPECT_EQ(said.rfind(line, 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("; text is left as written\n"), std::string::npos) << said;
    // The rest of the library still works.
    char* spoken = textnorm_tn_normalize("12");
    EXPECT_STREQ(spoken, "twelve");
    textnorm_free_string(spoken);
    // The launching test waits for this line, so it is written only when every check above has
    // passed.
    if (!::testing::Test::HasFailure()) std::fputs("lived past the missing engine\n", stderr);
}

// The copy sits in a bin folder with no lib/quillbay beside it, so its engine lookup must fail.
// The child replaces itself with that copy, which runs only the disabled test; 127 means that the
// exec failed. Exit code 0 is not enough as proof, because by default a filter matching no test
// also gives 0, so the line on stderr is required as well.
TEST(GrammarLoader, AProgramCopiedWithoutItsEngineLeavesTheTextAsWritten) {
    testsupport::TemporaryFolder folder;
    const fs::path copy = folder / "bin" / "textnorm-tests";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    fs::permissions(copy, fs::perms::owner_all);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::execl(copy.c_str(), copy.c_str(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=DISABLED_WithoutTheEngine.TheTextIsLeftAsWrittenAndTheProcessLives", nullptr);
            _exit(127);
        },
        ::testing::ExitedWithCode(0), "lived past the missing engine");
}

}  // namespace
}  // namespace textnorm::fst
