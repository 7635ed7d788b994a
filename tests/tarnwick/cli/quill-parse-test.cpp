/*
 * Calls quill's argument parser and text helpers directly, without starting the program. parse()
 * takes the words after the program name and yields one of three results, an error, a help text or
 * a parsed command, and a table compares that result as a whole. Further tests hold the help texts
 * to their wording and width, and check how sizes and paths are put into words. The tests share no
 * state, and just the one for paths touches the disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/support.hpp"
#include "tarnwick/cli/quill-command.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace QuillCommand;

// The first word picks the command, and the rest is read from left to right. The first mistake met
// decides the message, except that missing required arguments are reported when nothing else was
// wrong. A request for help ends the reading with the help of the command it stands under.
TEST(QuillParse, CommandsAndTheirErrors) {
    using Args = std::vector<std::string>;
    // The braces mark the place of the rejected word; invalid() fills them in a copy, so each case
    // starts from the unchanged pattern.
    const std::string invalidCommand =
        "argument cmd: invalid choice: '{}' (choose from 'probe', 'status', 'ingest', 'waveform', 'migrate', 'delete')";
    auto invalid = [&](const std::string& word) {
        return Error{std::string(invalidCommand).replace(invalidCommand.find("{}"), 2, word)};
    };
    struct Case {
        Args arguments;
        ParseResult expected;
    };
    // An option that needs a value takes the next word even if it looks like an option, so
    // `--limit --json` complains about the number '--json'; `--limit --help` still gives help.
    // When an option is repeated the last value wins, so 7 and then 3 gives 3. Numbers must fit 64
    // bits: -9223372036854775808 is accepted as the smallest, while 9223372036854775808 is one
    // past the largest and is refused. Delete keeps its ids in order and with duplicates, as a, b,
    // a shows.
    const Case cases[] = {
        {{}, Error{"the following arguments are required: cmd"}},
        {{"-h"}, Help{helpText}},
        {{"--help", "status"}, Help{helpText}},
        {{"--json", "-h"}, Help{helpText}},
        {{"status", "-h"}, Help{statusHelp}},
        {{"status", "--json", "-h"}, Help{statusHelp}},
        {{"status", "--limit", "--help"}, Help{statusHelp}},
        {{"delete", "x", "--help"}, Help{deleteHelp}},
        {{"probe", "-h"}, Help{probeHelp}},
        {{"ingest", "-h"}, Help{ingestHelp}},
        {{"waveform", "--help"}, Help{waveformHelp}},
        {{"migrate", "-h"}, Help{migrateHelp}},
        {{"bogus", "-h"}, invalid("bogus")},
        {{"Status"}, invalid("Status")},
        {{"--json"}, invalid("--json")},

        {{"probe"}, Parsed{ProbeCommand{}}},
        {{"probe", "a", "b"}, Error{"unrecognized arguments: a"}},

        {{"status"}, Parsed{StatusCommand{false, 200, std::nullopt}}},
        {{"status", "--json", "--limit", "+7", "--responsible", "-/A.app", "--limit", "3"},
         Parsed{StatusCommand{true, 3, "-/A.app"}}},
        {{"status", "--limit", "-9223372036854775808"}, Parsed{StatusCommand{false, INT64_MIN, std::nullopt}}},
        {{"status", "--limit"}, Error{"argument --limit: expected one argument"}},
        {{"status", "--responsible"}, Error{"argument --responsible: expected one argument"}},
        {{"status", "--limit", "5x"}, Error{"argument --limit: invalid int value: '5x'"}},
        {{"status", "--limit", "--json"}, Error{"argument --limit: invalid int value: '--json'"}},
        {{"status", "--limit", ""}, Error{"argument --limit: invalid int value: ''"}},
        {{"status", "--limit", "+"}, Error{"argument --limit: invalid int value: '+'"}},
        {{"status", "--limit", "9223372036854775808"}, Error{"argument --limit: invalid int value: '9223372036854775808'"}},
        {{"status", "--limit", "x", "--bogus"}, Error{"argument --limit: invalid int value: 'x'"}},
        {{"status", "--bogus", "--limit", "x"}, Error{"unrecognized arguments: --bogus"}},

        {{"ingest", "voice-memos"}, Parsed{IngestCommand{IngestSource::voiceMemos, std::nullopt, false}}},
        {{"ingest", "--limit", "0", "recordings", "--download"}, Parsed{IngestCommand{IngestSource::recordings, 0, true}}},
        {{"ingest"}, Error{"the following arguments are required: source"}},
        {{"ingest", "--download"}, Error{"the following arguments are required: source"}},
        {{"ingest", "recordings", "voice-memos"}, Error{"unrecognized arguments: voice-memos"}},
        {{"ingest", "--json", "recordings"},
         Error{"argument source: invalid choice: '--json' (choose from 'voice-memos', 'recordings')"}},
        {{"ingest", "recordings", "--limit"}, Error{"argument --limit: expected one argument"}},

        {{"waveform"}, Parsed{WaveformCommand{false}}},
        {{"waveform", "--force", "--force"}, Parsed{WaveformCommand{true}}},
        {{"waveform", "-f"}, Error{"unrecognized arguments: -f"}},

        {{"delete", "a", "-n", "b", "a", "--yes", "--json"}, Parsed{DeleteCommand{{"a", "b", "a"}, true, true, true}}},
        {{"delete", "--dry-run", "-y", "a"}, Parsed{DeleteCommand{{"a"}, true, true, false}}},
        {{"delete", "-x", "abc"}, Error{"unrecognized arguments: -x"}},
        {{"delete", "-n"}, Error{"the following arguments are required: note_id"}},

        {{"migrate"}, Parsed{MigrateCommand{false, false}}},
        {{"migrate", "--dry-run", "-y"}, Parsed{MigrateCommand{true, true}}},
        {{"migrate", "now"}, Error{"unrecognized arguments: now"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets keep an empty argument visible: `status --limit ""` is shown as
        // [status][--limit][].
        for (const auto& argument : c.arguments) shown += "[" + argument + "]";
        SCOPED_TRACE(shown);
        auto result = parse(c.arguments);
        // On failure this prints what parse() really gave: the error's message, the first 40
        // characters of a help text, or a plain note that it was a command.
        EXPECT_TRUE(result == c.expected) << (std::holds_alternative<Error>(result) ? std::get<Error>(result).message
                                              : std::holds_alternative<Help>(result) ? std::get<Help>(result).text.substr(0, 40)
                                                                                     : std::string("a command"));
    }
}

TEST(QuillParse, HelpTexts) {
    EXPECT_EQ(helpText.substr(0, helpText.find('\n')), usageLine);
    // Compares everything from this option to the end, so an option added after `--responsible`
    // fails here too. If `--limit` were missing, substr() would throw and fail the test.
    EXPECT_EQ(statusHelp.substr(statusHelp.find("  --limit N")),
              "  --limit N           How many notes to include, newest first (default: 200)\n"
              "  --responsible PATH  The program that runs this command, echoed in the document\n"
              "                      and named in the steps of an unreadable library. Linux\n"
              "                      grants file access by the files' own permissions, not by\n"
              "                      the program that launched the command");
    for (const auto* text : {&helpText, &probeHelp, &statusHelp, &ingestHelp, &waveformHelp, &deleteHelp, &migrateHelp}) {
        // Without a line feed of their own, the texts leave it to whoever prints them to end the
        // last line.
        EXPECT_FALSE(text->ends_with("\n"));
        EXPECT_TRUE(text->starts_with("usage: quill"));
    }
}

// Help says what the options and sources do on this computer: nothing of the other
// platform's permissions, bundles or cloud.
TEST(QuillParse, HelpSaysWhatIsTrueOnLinux) {
    // Matches upper and lower case exactly and anywhere in the text, so even a sentence saying
    // that something does not apply to macOS would fail.
    const std::regex otherPlatform("macOS|Full Disk Access|\\.app bundle|iCloud|TCC|System Settings");
    for (const auto* text : {&helpText, &probeHelp, &statusHelp, &ingestHelp, &waveformHelp, &deleteHelp, &migrateHelp}) {
        SCOPED_TRACE(text->substr(0, text->find('\n')));
        EXPECT_FALSE(std::regex_search(*text, otherPlatform));
        // Every line still fits the terminal's 80 columns, as argparse wraps them.
        std::istringstream lines(*text);
        // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top two bits and
        // are left out. An é is C3 A9, of which just C3 counts.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }), 80)
                << line;
    }
    // Both options are still accepted by parse(), so their help has to stay even though the other
    // platform's reasons for them may not be mentioned.
    EXPECT_NE(ingestHelp.find("--download"), std::string::npos);
    EXPECT_NE(statusHelp.find("--responsible PATH"), std::string::npos);
}

// Below 1024, negative numbers included, the count is shown as bytes, with the singular for 1.
// From there on it is whole KB, and from 1048576 on MB with one decimal. There is no larger unit,
// so 5368709120 bytes are 5120.0 MB.
TEST(CommandText, HumanBytes) {
    struct Case {
        std::int64_t bytes;
        std::string text;
    };
    // 2560 bytes are exactly 2.5 KB and show as 2, a tie going to the even number. 1048575 bytes
    // are just under 1024 KB and round up to "1024 KB", because the unit is chosen by the byte
    // count before rounding.
    const Case cases[] = {
        {-5, "-5 bytes"}, {0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {2560, "2 KB"},
        {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {5368709120, "5120.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(humanBytes(c.bytes), c.text);
    }
}

// A file in the store is shown relative to the root, whichever of the two was reached through a
// link; a file elsewhere keeps its full path.
TEST(CommandText, StoreRelativeThroughLinks) {
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "real" / "notes" / "a");
    testsupport::writeFile(folder / "real" / "notes" / "a" / "a.md", "");
    fs::create_directory_symlink(folder / "real", folder / "link");
    testsupport::writeFile(folder / "outside.md", "");
    // Lies in the store but points out of it, to tell apart where a file is and where its link
    // leads.
    fs::create_symlink(folder / "outside.md", folder / "real" / "escape.md");
    struct Case {
        fs::path file;
        fs::path root;
        std::string expected;
    };
    // Links among the folders are resolved, but the file's own is not: escape.md stays "escape.md"
    // although its target is outside. The last case shares the letters "real" with the root
    // without being in it, so whole path components must be compared. Its file does not exist,
    // which must not be an error.
    const Case cases[] = {
        {folder / "real/notes/a/a.md", folder / "real", "notes/a/a.md"},
        {folder / "real/notes/a/a.md", folder / "link", "notes/a/a.md"},
        {folder / "link/notes/a/a.md", folder / "real", "notes/a/a.md"},
        {folder / "link/notes/a/a.md", folder / "link/", "notes/a/a.md"},
        {folder / "outside.md", folder / "real", (folder / "outside.md").string()},
        {folder / "real/escape.md", folder / "real", "escape.md"},
        {folder / "reality/x.md", folder / "real", (folder / "reality/x.md").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string() + " in " + c.root.string());
        EXPECT_EQ(storeRelative(c.file, c.root), c.expected);
    }
}

}  // namespace
}  // namespace tarnwick
