// The libraries' source files compiled together in groups (cmake/quillbay.cmake), as
// tools/groups/groups.py reads them from the groups' objects: no two members give one
// file-scope name internal linkage in one scope, where a call could take the other's overload.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// The script comes from the source tree, so both tests run the copy that lies beside the sources.
fs::path checker() { return testsupport::sourceDirectory() / "tools" / "groups" / "groups.py"; }

// Checks the real groups: the test finds its build folder through the Linux link /proc/self/exe,
// and the checker must have nothing to report there.
TEST(Groups, NoTwoMembersOfALibraryGroupDeclareOneFileScopeName) {
    // The build folder holds bin/, where this test runs from.
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const auto result = testsupport::runCommand({testsupport::systemPython(), checker().string(), build.string()});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    // Empty output is asked for as well as status 0, so a checker that names something and still
    // exits 0 fails here.
    EXPECT_EQ(result.output, "");
}

// Two members, a.cpp and b.cpp, of a group compiled as the build compiles one.
struct GroupCase {
    std::string name;
    std::string a;
    std::string b;
    std::string reported;  // what the checker prints, "" for nothing
};

// Builds a real object for each case, since the checker is given an object beside the sources,
// then compares its whole output and its exit status.
TEST(Groups, AFileScopeNameTwoMembersDeclareInOneScopeIsNamed) {
    // Overloads such as scale(int) and scale(double) compile together without complaint, which is
    // why a checker is needed; two definitions of one signature in one scope would already stop
    // the compiler. Where both files use one signature, as with p and q, the scopes differ.
    const GroupCase cases[] = {
        {"overloads in anonymous namespaces",
         "namespace { int scale(int x) { return x * 2; } }\nint fromA(int x) { return scale(x); }\n",
         "namespace { double scale(double x) { return x * 3; } }\ndouble fromB(double x) { return scale(x); }\n",
         "group.cpp: scale: a.cpp, b.cpp\n"},
        {"a static beside a name of an anonymous namespace in one namespace",
         "namespace q {\nstatic int step(int x) { return x + 1; }\nint fromA(int x) { return step(x); }\n}\n",
         "namespace q {\nnamespace {\nlong step(long x) { return x + 2; }\n}\nlong fromB(long x) { return step(x); }\n}\n",
         "group.cpp: q::step: a.cpp, b.cpp\n"},
        {"one name in two namespaces",
         "namespace p { namespace { int scale(int x) { return x * 2; } } int fromA(int x) { return scale(x); } }\n",
         "namespace q { namespace { int scale(int x) { return x * 3; } } int fromB(int x) { return scale(x); } }\n",
         ""},
        {"one name in two classes of their own",
         "namespace { struct Doubler { int scale(int x) const; }; int Doubler::scale(int x) const { return 2 * x; } }\n"
         "int fromA(int x) { return Doubler{}.scale(x); }\n",
         "namespace { struct Tripler { int scale(int x) const { return 3 * x; } }; }\n"
         "int fromB(int x) { return Tripler{}.scale(x); }\n",
         ""},
        {"a member defined outside its class beside a function of the same name",
         "namespace { struct Grammar { int build(int x); };\n}\nint Grammar::build(int x) { return x + 1; }\n"
         "int fromA(int x) { return Grammar{}.build(x); }\n",
         "namespace { int build(int x) { return x + 2; } }\nint fromB(int x) { return build(x); }\n",
         ""},
        {"names of their own",
         "// scale( in a comment, and \"{\" in a text\nnamespace { int twice(int x) { return x * 2; } }\n"
         "int fromA(int x) { return twice(x); }\n",
         "namespace { int thrice(int x) { return x * 3; } }\nint fromB(int x) { return thrice(x); }\n",
         ""},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no source or object of an earlier case can be picked up.
        TemporaryFolder folder;
        testsupport::writeFile(folder / "a.cpp", c.a);
        testsupport::writeFile(folder / "b.cpp", c.b);
        // Including both members makes them one translation unit, with the names of a.cpp already
        // visible when b.cpp is read.
        testsupport::writeFile(folder / "group.cpp", "#include \"a.cpp\"\n#include \"b.cpp\"\n");
        // An unused static or unnamed-namespace function is an error here, so each case has a
        // fromA and a fromB that call its helpers.
        const auto compiled = testsupport::runCommand({"c++", "-std=c++20", "-O2", "-g1", "-Wall", "-Werror=unused-function",
                                                       "-c", (folder / "group.cpp").string(), "-o",
                                                       (folder / "group.o").string()});
        // Without an object there is nothing to check, so a failed compile ends the whole test,
        // later cases included.
        ASSERT_EQ(compiled.status, 0) << compiled.error;
        const auto result = testsupport::runCommand({testsupport::systemPython(), checker().string(), "--source",
                                                     folder.path().string(), "--object", (folder / "group.o").string(),
                                                     (folder / "group.cpp").string()});
        // The status follows from the expected text: 1 when a name is to be reported, 0 when
        // nothing is.
        EXPECT_EQ(result.status, c.reported.empty() ? 0 : 1) << result.error;
        EXPECT_EQ(result.output, c.reported);
    }
}

}  // namespace
