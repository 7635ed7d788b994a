#pragma once
// The store's command-line tool: `quill {probe,status,ingest,waveform,migrate,delete}`.
// Arguments are handled in the manner of a classic argument parser (usage lines, -h/--help
// per subcommand, "the following arguments are required: ..."); the whole tool is run(),
// which prints through a CommandIO and returns the exit status: 0, 1 for failed items or a
// refused question, 2 for argument errors and failed operations.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/store/deletion.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

// The tool's channels to the user.
struct CommandIO {
    // Each writes the text as one line (a line break is added); the text may hold line breaks.
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
    // Whether standard input is an interactive terminal.
    bool isTTY = false;
    // Shows the question without a line break; the line typed, or none at end of input.
    std::function<std::optional<std::string>(const std::string& question)> prompt;
};

namespace QuillCommand {

enum class IngestSource { voiceMemos, recordings };

struct StatusCommand {
    bool json = false;
    std::int64_t limit = 200;
    std::optional<std::string> responsible;
    bool operator==(const StatusCommand&) const = default;
};
struct IngestCommand {
    IngestSource source = IngestSource::voiceMemos;
    std::optional<std::int64_t> limit;  // none: no limit
    bool download = false;
    bool operator==(const IngestCommand&) const = default;
};
struct WaveformCommand {
    bool force = false;
    bool operator==(const WaveformCommand&) const = default;
};
struct DeleteCommand {
    std::vector<std::string> ids;  // at least one, in the order given, repeats kept
    bool dryRun = false;
    bool yes = false;
    bool json = false;
    bool operator==(const DeleteCommand&) const = default;
};
struct MigrateCommand {
    bool dryRun = false;
    bool yes = false;
    bool operator==(const MigrateCommand&) const = default;
};
struct ProbeCommand {
    bool operator==(const ProbeCommand&) const = default;
};
using Parsed = std::variant<StatusCommand, IngestCommand, WaveformCommand, DeleteCommand, MigrateCommand, ProbeCommand>;

struct Help {
    std::string text;
    bool operator==(const Help&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
using ParseResult = std::variant<Parsed, Help, Error>;

// Printed before every argument error, whatever the subcommand.
inline constexpr std::string_view usageLine = "usage: quill [-h] {probe,status,ingest,waveform,migrate,delete} ...";
extern const std::string helpText;
extern const std::string probeHelp;
extern const std::string statusHelp;
extern const std::string ingestHelp;
extern const std::string waveformHelp;
extern const std::string deleteHelp;
extern const std::string migrateHelp;

// The arguments without the program's own name. Reads and writes nothing.
ParseResult parse(const std::vector<std::string>& arguments);

// Parses, opens the store (QUILL_HOME when set and not empty, else "quill" in home), runs
// one subcommand and returns the exit status.
int run(const std::vector<std::string>& arguments, const CommandIO& io,
        const std::map<std::string, std::string>& environment, const std::filesystem::path& home,
        const std::vector<std::filesystem::path>& containers, const std::string& executable);

// The exit status of an ingest that was asked to stop.
inline constexpr int cancelledStatus = 130;

// Runs one parsed subcommand against store as run() does, for callers that run the tool's
// commands in process. Ingests ask isCancelled as they go and once more at their end: a
// true answer then gives cancelledStatus.
int runParsed(const Parsed& command, const Store& store, const CommandIO& io,
              const std::map<std::string, std::string>& environment,
              const std::vector<std::filesystem::path>& containers, const std::string& executable,
              const std::function<bool()>& isCancelled);

}  // namespace QuillCommand

// What a deletion will remove, as lines for the terminal: a heading, then per plan the note,
// its files relative to root, and what is kept and why; the last line is empty. The
// application's own delete shows the same preview.
std::vector<std::string> deletionPreview(const std::vector<Deletion>& plans, const std::filesystem::path& root);
// "1023 bytes", "1 KB", "1.0 MB"; no larger unit.
std::string humanBytes(std::int64_t bytes);
// The file's path below root, symbolic links of either resolved where that helps; else
// the file's full path.
std::string storeRelative(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace tarnwick
