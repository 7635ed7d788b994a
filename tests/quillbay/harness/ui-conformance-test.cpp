// The UI conformance cases: their decimal text against python's repr, the fixed instant in
// Toronto, the sets' shapes and distinctive cases, and the mode's writing, checking and
// refusals on real folders read back with sha256sum.

#include "quillbay/harness/ui-conformance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "support/captured-run.hpp"
#include "support/support.hpp"

namespace quillbay::harness::UIConformance {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;

// Runs the mode in this process and captures its status, output and error. The program name goes
// in front because run takes the whole argument list, as main would receive it.
testsupport::CapturedRun conformanceRun(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quillbay");
    return testsupport::capturedRun([&] { return run(arguments); });
}

TEST(UIConformance, DecimalTextReadsAsPythonsRepr) {
    // The values sit where the notation is easy to get wrong: signed zero, the switch to an
    // exponent between 0.0001 and 9.99e-05, the smallest subnormal and smallest normal double,
    // floats widened to double, and large whole numbers that still need their ".0".
    std::vector<double> values = {0.0, -0.0, 1.0, -5.0, 1790352000.0, 252.4, 0.26, 1e-05, 0.0001, 0.00012, 9.99e-05,
                                  -3.5e-07, 1.0 / 3, 123456789.125, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308,
                                  static_cast<double>(0.05f), static_cast<double>(1.1f), 1e15, 4503599627370497.0};
    // Python writes the same doubles from their exact hexadecimal form.
    std::string script = "import sys\nfor line in sys.stdin.read().split():\n    print(repr(float.fromhex(line)))\n";
    // Hexadecimal text carries a double exactly, so Python formats the very same bits and no
    // decimal rounding slips in between. The longest such text is far below the 64 characters of
    // the buffer.
    std::string input;
    for (double value : values) {
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", value);
        input += std::string(hex) + "\n";
    }
    const auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script}, input);
    ASSERT_EQ(python.status, 0) << python.error;
    std::vector<std::string> expected;
    // Cuts the output at its newlines. print ends each number with one, so nothing is left over
    // after the last, and the count is asserted before the loop below indexes both lists.
    std::size_t start = 0;
    for (std::size_t end; (end = python.output.find('\n', start)) != std::string::npos; start = end + 1)
        expected.push_back(python.output.substr(start, end - start));
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(decimalText(values[i]), expected[i]) << i;
    // These expectations stand without Python. A float widened to double shows the digits of the
    // double, not the short "0.05" of the float it came from.
    EXPECT_EQ(decimalText(static_cast<double>(0.05f)), "0.05000000074505806");
    // Values that are not finite are kept out of the list above and checked against fixed words.
    EXPECT_EQ(decimalText(std::nan("")), "nan");
    EXPECT_EQ(decimalText(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(decimalText(-std::numeric_limits<double>::infinity()), "-inf");
}

// Returns a reference into the set, so the set must outlive it; the callers keep their sets in
// locals. A missing name throws, which fails the test with that name instead of reading a wrong
// case.
const JsonValue& caseNamed(const Set& set, const std::string& name) {
    for (const JsonValue& item : set.cases)
        if (item.at("name").asString() == name) return item;
    throw std::runtime_error("no case " + name);
}

TEST(UIConformance, SetsHoldTheirCasesInOrder) {
    // Six sets in all, each of which becomes one cases.json in the written tree.
    const Set motionSet = motion(), springSet = spring(), rows = libraryRows(), sections = librarySections(),
              search = librarySearch(), words = libraryWords();
    // The counts and the names at fixed positions pin the order as well as the content. Adding or
    // moving a case means changing them here.
    EXPECT_EQ(motionSet.cases.size(), 16u);
    EXPECT_EQ(springSet.cases.size(), 58u);
    EXPECT_EQ(rows.cases.size(), 17u);
    EXPECT_EQ(sections.cases.size(), 2u);
    EXPECT_EQ(search.cases.size(), 15u);
    EXPECT_EQ(words.cases.size(), 27u);
    EXPECT_EQ(motionSet.cases.front().at("name").asString(), "tuning bouncy reveal");
    EXPECT_EQ(motionSet.cases.back().at("name").asString(), "surfaceFade");
    EXPECT_EQ(motionSet.cases.back().at("expected").asString(), "0.15");
    EXPECT_EQ(springSet.cases.front().at("name").asString(), "duration 0.25 bounce 0.58 velocity 0.0");
    EXPECT_EQ(springSet.cases[50].at("name").asString(), "duration 0.5 bounce -0.3 velocity -3.0");
    EXPECT_EQ(springSet.cases[45].at("name").asString(), "duration 0.2 bounce 0.0 velocity 0.0");
    EXPECT_EQ(rows.cases.back().at("name").asString(), "\u00c9T\u00c9");

    // The fade grid starts before zero: both lists open on 0.0; subtle's arrival reaches 1.
    const JsonValue& subtle = caseNamed(motionSet, "content subtle").at("expected");
    // Entry i stands for (i − 1) × 12.5 ms. Entry 0 is thus 12.5 ms before the start, entry 1 is
    // zero, entry 17 is 16 × 12.5 = 200 ms, and the last, entry 40, is 487.5 ms.
    const auto& arrived = subtle.at("arrivedEvery12_5msFromMinus12_5ms").asArray();
    const auto& departed = subtle.at("departedEvery12_5msFromMinus12_5ms").asArray();
    ASSERT_EQ(arrived.size(), 41u);
    EXPECT_EQ(arrived[0].asString(), "0.0");
    EXPECT_EQ(departed[1].asString(), "0.0");
    EXPECT_EQ(arrived[40].asString(), "1.0");
    EXPECT_EQ(departed[17].asString(), "1.0");  // t = 0.2
    EXPECT_TRUE(caseNamed(motionSet, "tuning subtle collapse").at("expected").at("lands").asBool());
    const auto& samples = springSet.cases[0].at("expected").at("valueEverySixtiethFrom0").asArray();
    // Sixty-one samples a sixtieth apart cover 0 to 60/60, one whole second with both ends
    // included.
    ASSERT_EQ(samples.size(), 61u);
    EXPECT_EQ(samples[0].asString(), "0.0");

    // No instant, or one within a week (the future one too): the relative text is kept.
    const JsonValue& garbage = caseNamed(rows, "\u00c9T\u00c9").at("expected");
    // A row whose time cannot be read has a null instant and goes to the undated section, but
    // keeps its relative text.
    EXPECT_TRUE(garbage.at("captured").isNull());
    EXPECT_FALSE(garbage.at("when").isNull());
    EXPECT_EQ(garbage.at("sectionID").asString(), "undated");
    EXPECT_EQ(caseNamed(rows, "future").at("expected").at("when").asString(), "just now");
    // Beyond a week the relative text is null. The August row is also filed by its month, with no
    // section title stored for it.
    EXPECT_TRUE(caseNamed(rows, "2025-12-31-2300").at("expected").at("when").isNull());
    const JsonValue& august = caseNamed(rows, "2026-08-31-1200").at("expected");
    EXPECT_TRUE(august.at("when").isNull());
    EXPECT_EQ(august.at("sectionID").asString(), "2026-08");
    EXPECT_TRUE(august.at("sectionTitle").isNull());
    // The fixed instant is 1790352000, so this note is 30 s older. Its captured time does not
    // follow from the 1412 in the case's name.
    EXPECT_EQ(caseNamed(rows, "2026-09-25-1412").at("expected").at("captured").asString(), "1790351970.0");

    // Keyed sections: first-seen order, the two undated rows gathered last under their own title.
    const auto& keyed = caseNamed(sections, "grouped by key").at("expected").asArray();
    // A null title is written out as "null", so a section without one still takes its place in the
    // comparison and the two lists stay in step.
    std::vector<std::string> ids, titles;
    for (const JsonValue& section : keyed) {
        ids.push_back(section.at("id").asString());
        titles.push_back(section.at("title").isNull() ? "null" : section.at("title").asString());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"today", "2026-08", "yesterday", "week", "undated"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"title of today", "null", "title of yesterday", "title of week", "Undated"}));
    EXPECT_EQ(keyed.back().at("rows").asArray().size(), 2u);

    // A query without terms finds every note; accents and the combining dot count.
    EXPECT_EQ(caseNamed(search, "(empty)").at("expected").at("matches").asArray().size(), 17u);
    // Seventeen matches are as many as there are rows: a query of blanks alone has no terms and
    // filters nothing out.
    EXPECT_EQ(caseNamed(search, "  ").at("expected").at("matches").asArray().size(), 17u);
    EXPECT_NE(caseNamed(search, "i\u0307drun").at("expected").dump(), caseNamed(search, "idrun").at("expected").dump());
    EXPECT_TRUE(caseNamed(words, "durations 00").at("expected").at("clock").isNull());
    // JSON has no number for NaN, so the input is stored as text. Its clock is still expected to
    // hold something, unlike the null clock of the first duration.
    EXPECT_EQ(caseNamed(words, "durations 17").at("input").at("seconds").asString(), "nan");
    EXPECT_FALSE(caseNamed(words, "durations 17").at("expected").at("clock").isNull());
}

TEST(UIConformance, FixedInstantIsNoonInToronto) {
    // Python's own zone data serves as an independent witness: 16:00 UTC is 12:00 in Toronto,
    // which is four hours behind in September.
    const auto python = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import datetime, zoneinfo\n"
         "t = datetime.datetime.fromtimestamp(1790352000, datetime.timezone.utc)\n"
         "print(t.isoformat(), t.astimezone(zoneinfo.ZoneInfo('America/Toronto')).hour)\n"});
    ASSERT_EQ(python.status, 0) << python.error;
    EXPECT_EQ(python.output, "2026-09-25T16:00:00+00:00 12\n");
    // The rows read the instant so: a note of 11:59:30 Toronto time is today's, 30 s ago.
    const Set rows = libraryRows();
    // With the instant at noon, 30 s earlier is still the same Toronto day, and short enough to
    // read as "just now".
    const JsonValue& standup = caseNamed(rows, "2026-09-25-1412").at("expected");
    EXPECT_EQ(standup.at("sectionID").asString(), "today");
    EXPECT_EQ(standup.at("when").asString(), "just now");
    EXPECT_EQ(caseNamed(rows, "2026-09-24-2330").at("expected").at("sectionID").asString(), "yesterday");
}

TEST(UIConformance, WriteThenCheckRoundTrips) {
    testsupport::TemporaryFolder folder;
    // None of these folders exist yet, so the first write also has to make the parents. The last
    // two names must be conformance/ui for writing to be accepted.
    const fs::path tree = folder / "repo" / "conformance" / "ui";
    const testsupport::CapturedRun wrote = conformanceRun({"--emit-ui-conformance", tree.string()});
    ASSERT_EQ(wrote.status, 0) << wrote.error;
    // Seven files are the six cases.json and the manifest.
    EXPECT_EQ(wrote.output, "wrote 7 files to " + tree.string() + "\n");

    // The manifest reads as sha256sum writes it, and each cases.json as the writer's JSON.
    const auto sums = testsupport::runCommand({"sh", "-c", "cd '" + tree.string() + "' && sha256sum -c MANIFEST.sha256"});
    // sha256sum resolves the listed names against the current folder, hence the cd into the tree
    // before it runs.
    EXPECT_EQ(sums.status, 0) << sums.output << sums.error;
    // One line is printed for each listed file, and six of them mean the manifest does not list
    // itself.
    EXPECT_EQ(std::count(sums.output.begin(), sums.output.end(), '\n'), 6);
    const JsonValue rows = JsonValue::parse(testsupport::readFile(tree / "App.LibraryTimeline.rows" / "cases.json"));
    EXPECT_EQ(rows.at("generator").asString(), "src/quillbay/harness/ui-conformance.cpp");
    EXPECT_EQ(rows.at("schema").asInt64(), 1);
    // A clean check prints nothing, and the two flags may come in either order.
    EXPECT_EQ(conformanceRun({"--check", "--emit-ui-conformance", tree.string()}).output, "");
    EXPECT_EQ(conformanceRun({"--emit-ui-conformance", tree.string(), "--check"}).status, 0);

    // One byte changed: that file alone; a .DS_Store anywhere is no file of the tree.
    const fs::path dates = tree / "App.LibraryDates" / "cases.json";
    // Flipping the lowest bit of the middle byte leaves the size as it was, so the check has to
    // compare contents to notice.
    std::string bytes = testsupport::readFile(dates);
    bytes[bytes.size() / 2] ^= 1;
    testsupport::writeFile(dates, bytes);
    testsupport::writeFile(tree / ".DS_Store", "x");
    testsupport::writeFile(tree / "App.Motion" / ".DS_Store", "x");
    // The message names the path as conformance/ui/..., not the temporary folder that was given,
    // so the text is the same wherever the tree lies.
    const std::string staleDates = "conformance/ui/App.LibraryDates/cases.json is missing or stale \u2014 run "
                                   "`build/bin/quillbay --emit-ui-conformance conformance/ui` and commit\n";
    // Status 1 means the tree is stale; the refusals in the next test use 2.
    testsupport::CapturedRun checked = conformanceRun({"--emit-ui-conformance", tree.string(), "--check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.output, staleDates);

    // An extra file is stale too, after the generated ones.
    testsupport::writeFile(tree / "README", "notes");
    checked = conformanceRun({"--emit-ui-conformance", tree.string(), "--check"});
    EXPECT_EQ(checked.output, staleDates + "conformance/ui/README is missing or stale \u2014 run "
                                           "`build/bin/quillbay --emit-ui-conformance conformance/ui` and commit\n");

    // Writing again replaces the whole tree: the extra file is gone, the check is clean.
    ASSERT_EQ(conformanceRun({"--emit-ui-conformance", tree.string() + "/"}).status, 0);
    // The path given above ended in a slash, so that form is accepted too. Replacing was allowed
    // because the tree held a manifest.
    EXPECT_FALSE(fs::exists(tree / "README"));
    EXPECT_EQ(conformanceRun({"--emit-ui-conformance", tree.string(), "--check"}).status, 0);
    // Nothing of the temporary folders is left beside it.
    std::size_t entries = 0;
    // Counts whatever is not named "ui" in the parent folder, where a folder left over from the
    // replacing would show.
    for (const auto& entry : fs::directory_iterator(tree.parent_path())) entries += entry.path().filename() == "ui" ? 0 : 1;
    EXPECT_EQ(entries, 0u);

    // A folder that is not there: all seven, cases first, the manifest last.
    checked = conformanceRun({"--emit-ui-conformance", (folder / "none").string(), "--check"});
    // "none" is not named conformance/ui either, yet the check reports it as stale instead of
    // refusing it: the rule on names guards writing.
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(std::count(checked.output.begin(), checked.output.end(), '\n'), 7);
    // Position 0 means the output opens with this file. The newline in front of the manifest's
    // path below makes it match at the start of a line.
    EXPECT_EQ(checked.output.find("conformance/ui/App.LibraryDates/cases.json"), 0u);
    EXPECT_NE(checked.output.rfind("\nconformance/ui/MANIFEST.sha256 is missing"), std::string::npos);
}

TEST(UIConformance, WritingIsRefusedOutsideConformanceUi) {
    testsupport::TemporaryFolder folder;
    const fs::path repo = folder / "repo";
    // This folder has to exist for "app/../conformance" to resolve on disk.
    fs::create_directories(repo / "app");
    fs::create_directories(repo / "conformance");
    fs::create_directories(folder / "elsewhere");
    // Through this link, other/ui would land in elsewhere/ui. Its last two names are not
    // conformance/ui, so it is refused like the others.
    fs::create_symlink(folder / "elsewhere", repo / "other");
    struct Row {
        std::string given;
        int status;
        std::string error;  // after the path shown
    };
    const std::string wrongName = ": it must be conformance/ui\n";
    // The name is compared with its case, and ".." is resolved before the comparison. The accepted
    // row comes last because it creates conformance/ui, which a file system that ignores case
    // would then also find under the name UI.
    const Row rows[] = {
        {(repo / "conformance" / "UI").string(), 2, wrongName},
        {(repo / "Conformance" / "ui").string(), 2, wrongName},
        {(repo / "other" / "ui").string(), 2, wrongName},
        {(repo / "app" / ".." / "conformance" / "ui").string(), 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        const testsupport::CapturedRun outcome = conformanceRun({"--emit-ui-conformance", row.given});
        EXPECT_EQ(outcome.status, row.status);
        // The message repeats the path just as it was given, and the refusal must come before
        // anything is created there.
        if (row.status == 2) {
            EXPECT_EQ(outcome.error, "refusing to emit into " + row.given + row.error);
            EXPECT_FALSE(fs::exists(row.given));
        }
    }
    EXPECT_TRUE(fs::exists(repo / "conformance" / "ui" / "MANIFEST.sha256"));

    // A folder there already without a manifest is left as it was.
    const fs::path bare = folder / "bare" / "conformance" / "ui";
    // The name is right this time, so the missing manifest is the one reason left to refuse. A
    // manifest is what marks a folder as a tree this mode may replace.
    fs::create_directories(bare);
    testsupport::writeFile(bare / "keep", "mine");
    testsupport::CapturedRun outcome = conformanceRun({"--emit-ui-conformance", bare.string()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.error, "refusing to replace " + bare.string() + ": it has no MANIFEST.sha256\n");
    EXPECT_EQ(testsupport::readFile(bare / "keep"), "mine");

    // A link named conformance/ui: its target is never replaced, even with a manifest in it.
    const fs::path target = folder / "target";
    // Name and manifest would both pass here, which leaves the link itself as the reason. The old
    // manifest text read back at the end shows the target was not written through the link.
    fs::create_directories(target);
    testsupport::writeFile(target / "MANIFEST.sha256", "old");
    const fs::path linked = folder / "linked" / "conformance" / "ui";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(target, linked);
    outcome = conformanceRun({"--emit-ui-conformance", linked.string()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.error, "refusing to replace " + linked.string() + ": it is a symbolic link\n");
    EXPECT_EQ(testsupport::readFile(target / "MANIFEST.sha256"), "old");

    // No folder after the flag, or no flag at all.
    const std::string usage = "usage: --emit-ui-conformance <conformance/ui> [--check]\n";
    // The flag without a folder gives the usage line, and --check by itself ends with status 2,
    // the same as a refusal.
    EXPECT_EQ(conformanceRun({"--emit-ui-conformance"}).error, usage);
    EXPECT_EQ(conformanceRun({"--check"}).status, 2);
}

}  // namespace
}  // namespace quillbay::harness::UIConformance
