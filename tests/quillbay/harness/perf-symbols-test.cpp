// Names of sampled addresses: the symbolizer's answers paired with the addresses, other
// images' symbols through the loader, and what cannot be placed.

#include "quillbay/harness/perf-symbols.hpp"

#include "platform/ui/path.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "tarnwick/store/note-timestamp.hpp"

#include <cstdlib>
#include <exception>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

// The output is read as groups, each an address line followed by pairs of function and place. The
// number of answers is set by the count asked for, not by the output, so that answer i belongs to
// address i.
TEST(PerfSymbols, TheSymbolizersAnswersPairWithTheAddressesInOrder) {
    struct Case {
        const char* name;
        const char* output;
        std::size_t count;
        std::vector<std::string> answers;
    };
    // A place keeps its file name, line and any column but loses the folders and the
    // discriminator. An unknown place leaves the function's name alone, and an unknown function
    // leaves an empty answer. Inlining makes a group longer, so the next one is found by its
    // address line and not by counting lines.
    const std::vector<Case> cases = {
        {"function and place, the file's path cut", "0x0000000000001234\nfoo(int)\n/src/a/foo.cpp:12\n0x99\nbar\n/src/bar.hpp:7 (discriminator 2)\n",
         2, {"foo(int) (foo.cpp:12)", "bar (bar.hpp:7)"}},
        {"inlined frames: the innermost names the address", "0x10\ninner()\n/x/i.hpp:3\nouter()\n/x/o.cpp:9\n0x20\nlast\n??:0\n", 2,
         {"inner() (i.hpp:3)", "last"}},
        {"fewer answers than addresses", "0x10\nfoo\nf.cpp:1\n", 3, {"foo (f.cpp:1)", "", ""}},
        {"an address it could not place, and the next still pairs", "0x10\n??\n??:0\n0x20\nbar\nb.cpp:2\n", 2, {"", "bar (b.cpp:2)"}},
        {"llvm's blank line between addresses, extra answers ignored", "0x10\nfoo\nf.cpp:1:4\n\n0x20\nbar\nb.cpp:2:1\n\n0x30\nbaz\n??:0\n", 2,
         {"foo (f.cpp:1:4)", "bar (b.cpp:2:1)"}},
        {"no output", "", 1, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(PerfSymbols::parseSymbolizerOutput(c.output, c.count), c.answers) << c.name;
}

// Takes one address of each kind: in the program itself, in two shared libraries, and in no image
// at all.
TEST(PerfSymbols, NamesOfOwnAddressesOtherImagesAndNoImage) {
    EXPECT_TRUE(PerfSymbols::names({}).empty());

    const auto ownFunction = reinterpret_cast<std::uint64_t>(&PerfSymbols::demangle);
    const auto libc = reinterpret_cast<std::uint64_t>(&::abort);
    const auto libstdcxx = reinterpret_cast<std::uint64_t>(static_cast<void (*)()>(&std::terminate));
    const std::uint64_t nowhere = 0x10;
    const auto names = PerfSymbols::names({ownFunction, libc, libstdcxx, nowhere});
    // Every address asked for gets an entry, even one that cannot be placed; the lookups with at
    // below rely on it and would throw otherwise.
    ASSERT_EQ(names.size(), 4u);
    // An address within no image falls back to its hex text. The libraries' functions below get
    // image and symbol but no source place.
    EXPECT_EQ(names.at(nowhere), "0x10");
    EXPECT_EQ(names.at(libc), "libc.so.6`abort");
    EXPECT_EQ(names.at(libstdcxx), "libstdc++.so.6`std::terminate()");
    // The prefix ends at the opening bracket, and the file check below ends before the line
    // number, so neither the spelling of the parameters nor an edit to that source upsets the
    // test.
    EXPECT_EQ(names.at(ownFunction).rfind("Quillbay`quillbay::PerfSymbols::demangle(", 0), 0u) << names.at(ownFunction);
    EXPECT_NE(names.at(ownFunction).find("(perf-symbols.cpp"), std::string::npos) << names.at(ownFunction);

    EXPECT_EQ(PerfSymbols::demangle("_ZSt9terminatev"), "std::terminate()");
    // A name that is not mangled comes back unchanged.
    EXPECT_EQ(PerfSymbols::demangle("main"), "main");
    EXPECT_EQ(PerfSymbols::hex(0xABCDEF), "0xabcdef");
}

// The libraries' files may be compiled several to one object, whose own name is not the
// source's: each function is still named with the file it is written in. The functions here
// inline nothing at their entry, where a profile would name the inlined callee.
TEST(PerfSymbols, OwnFunctionsAreNamedWithTheirSourceFile) {
    struct Case {
        std::uint64_t address;
        const char* function;
        const char* file;
    };
    const std::vector<Case> cases = {
        {reinterpret_cast<std::uint64_t>(&PerfSymbols::hex), "quillbay::PerfSymbols::hex", "perf-symbols.cpp"},
        {reinterpret_cast<std::uint64_t>(&platform::ui::AffineTransform::rotation),
         "platform::ui::AffineTransform::rotation(", "path.cpp"},
        {reinterpret_cast<std::uint64_t>(&tarnwick::NoteTimestamp::daysFromCivil),
         "tarnwick::NoteTimestamp::daysFromCivil(", "note-timestamp.cpp"},
        {reinterpret_cast<std::uint64_t>(&sonavel::AppLogger::label), "sonavel::AppLogger::label(", "app-logger.cpp"},
    };
    // All addresses go into a single call, so each must be paired with its own answer among
    // several from the same image.
    std::set<std::uint64_t> addresses;
    for (const auto& c : cases) addresses.insert(c.address);
    const auto names = PerfSymbols::names(addresses);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_TRUE(names.contains(c.address));
        const std::string& name = names.at(c.address);
        EXPECT_EQ(name.rfind(std::string("Quillbay`") + c.function, 0), 0u) << name;
        // The opening bracket before the file ties the match to the start of the place, so a
        // longer file name that merely ends the same does not pass.
        EXPECT_NE(name.find(std::string(" (") + c.file), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace quillbay
