// The library probe's report over a store built for it: the heading, the counts, the
// sections cut at six rows and the notes at twelve, fitted columns, and a failed read.

#include "quillbay/checks/library-probe.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "quillbay/updates/model/update-poller.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> probeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(LibraryProbe, FitPadsOrCutsByCharactersAsTheyAreSeen) {
    struct Row {
        std::string text;
        std::size_t n;
        std::string fitted;
    };
    const std::vector<Row> rows = {
        {"abc", 5, "abc  "},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcde"},
        {"\u201cq\u201d", 4, "\u201cq\u201d "},    // curly quotes are one character each
        {"e\u0301te\u0301", 2, "e\u0301t"},        // an accent made of two code points too
        {"", 3, "   "},
    };
    for (const Row& row : rows) EXPECT_EQ(LibraryProbe::fit(row.text, row.n), row.fitted) << row.text;
}

// Fourteen notes of one month: one title of exactly 34 characters, one of 40, one with a
// summary, every other one only a transcript.
struct ProbeStore {
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    fs::path root = folder / "store";
    const std::string title34 = std::string(34, 'a');
    const std::string title40 = "\u201c" + std::string(38, 'b') + "\u201d";

    ProbeStore() {
        tarnwick::Store(root).ensureLayout();
        for (int i = 0; i < 14; ++i) {
            const std::string id = "n" + std::to_string(10 + i);
            fs::path file;
            tarnwick::testing::putNested(root, id, "src-" + id, "Spoken words of " + id + ".", {}, &file);
            tarnwick::Note note = tarnwick::testing::noteOf(id, "src-" + id);
            note.transcript = "notes/" + id + "/" + id + ".txt";
            // Newest first: n10 leads the list.
            note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:" + std::to_string(59 - i) + ":00+01:00");
            note.title = i == 0 ? title34 : i == 1 ? title40 : "Note " + id;
            if (i == 2) note.summary = "A summary of the third.";
            note.quality = i == 3 ? "pending" : "good";
            tarnwick::testing::put(file, note);
        }
    }

    std::pair<int, std::vector<std::string>> probe(const std::string& query, const LibraryProbe::StatusReader& read = QuillCLI::status) {
        std::ostringstream out;
        const int status = LibraryProbe::run(query, QuillStore{root, true}, "(not a bundle)", out, read);
        return {status, probeLines(out.str())};
    }
};

TEST(LibraryProbe, ReportsTheStoreItsSectionsAndTheFirstNotes) {
    ProbeStore store;
    const auto [status, lines] = store.probe("");
    ASSERT_EQ(status, 0);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "store root      " + store.root.string());
    EXPECT_EQ(lines[1], "from QUILL_HOME true");
    EXPECT_EQ(lines[2], "reader          Tarnwick.Status (in process)");
    EXPECT_EQ(lines[3], "responsible     (not a bundle)");
    EXPECT_EQ(countStarting(lines, "status took     "), 1u);
    EXPECT_TRUE(hasLine(lines, "store exists    true"));
    EXPECT_TRUE(hasLine(lines, "notes           14 (14 returned)"));
    EXPECT_EQ(countStarting(lines, "blockers        "), 1u);
    EXPECT_TRUE(hasLine(lines, "query           (none)"));
    EXPECT_TRUE(hasLine(lines, "matches         14 of 14"));
    EXPECT_TRUE(hasLine(lines, "sections        1"));
    EXPECT_EQ(countStarting(lines, "rows formatted  14 in "), 1u);
    // Six rows of the section, each led by its origin caption; twelve notes.
    EXPECT_EQ(countStarting(lines, "    [Filed from the inbox] "), 6u);
    EXPECT_EQ(countStarting(lines, "    [Filed from the inbox] " + store.title34 + "  "), 1u);
    EXPECT_EQ(countStarting(lines, "    [Filed from the inbox] " + LibraryProbe::fit(store.title40, 34) + "  "), 1u);
    EXPECT_EQ(countStarting(lines, "  Note n"), 12u - 2u);
    EXPECT_EQ(countStarting(lines, "  " + LibraryProbe::fit(store.title40, 38) + "  "), 1u);
    EXPECT_EQ(countStarting(lines, "  " + store.title34 + "    "), 1u);  // padded to 38
    // A preview line for each listed note without a summary: eleven of the twelve.
    EXPECT_EQ(countStarting(lines, "      preview: Spoken words of n"), 11u);
    EXPECT_EQ(countStarting(lines, "  Note n13"), 1u);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  Note n13", 0) == 0 && l.ends_with("  [no transcript]"); }),
              lines.end());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "  Ingest Voice Memos   " + QuillCLI::commandLine(QuillCLI::IngestVoiceMemos{}, store.root));
    EXPECT_EQ(lines.back(), "  Transcribe the inbox " + QuillCLI::commandLine(QuillCLI::IngestRecordings{}, store.root));
}

TEST(LibraryProbe, AQueryWithoutMatchesAndAFailedRead) {
    ProbeStore store;
    const auto [status, lines] = store.probe("zebra");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(hasLine(lines, "query           zebra"));
    EXPECT_TRUE(hasLine(lines, "matches         0 of 14"));
    EXPECT_EQ(countStarting(lines, "  Note n"), 0u);

    const auto failing = [](const fs::path&, std::int64_t) -> std::variant<StatusDocument, QuillCLI::CLIError> {
        return QuillCLI::CLIError("Could not read the status document: no JSON");
    };
    const auto [failed, said] = store.probe("", failing);
    EXPECT_EQ(failed, 1);
    ASSERT_EQ(said.size(), 6u);
    EXPECT_EQ(said[4], "");
    EXPECT_EQ(said[5], "STATUS FAILED   Could not read the status document: no JSON");
}

TEST(LibraryProbe, TheResponsibleFolderIsASelfContainedInstall) {
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "Quillbay" / "bin");
    testsupport::writeFile(folder / "Quillbay" / "bin" / "quillbay", "#!/bin/sh\n");
    EXPECT_EQ(UpdatePoller::installFolder(folder / "Quillbay" / "bin" / "quillbay"), std::nullopt);
    testsupport::writeFile(folder / "Quillbay" / "quillbay-install.json", "{}");
    EXPECT_EQ(UpdatePoller::installFolder(folder / "Quillbay" / "bin" / "quillbay"), fs::canonical(folder / "Quillbay"));
    EXPECT_EQ(UpdatePoller::installFolder(folder / "Quillbay" / "quillbay-install.json"), std::nullopt);
}

}  // namespace
}  // namespace quillbay
