/*
 * Carries out store actions in this process by handing them to the tarnwick library. An action has
 * two translations that must agree: command() gives the parsed command that run() executes, and
 * words() gives the arguments that commandLine() prints. Both run() and status() pass an
 * environment in which QUILL_HOME names the given root, whatever the process inherited.
 */
#include "quillbay/store/quill-cli.hpp"

#include <algorithm>
#include <map>

#include "platform/folders/folders.hpp"
#include "platform/process/environment.hpp"
#include "tarnwick/cli/quill-command.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace quillbay::QuillCLI {
namespace {

namespace fs = std::filesystem;

// The process environment with QUILL_HOME naming the store: the status document reports
// whether the root came from there.
std::map<std::string, std::string> environmentFor(const fs::path& storeRoot) {
    auto environment = platform::processEnvironment();
    // Replaces an inherited value in this copy only; the process's own environment is left alone.
    environment["QUILL_HOME"] = storeRoot.string();
    return environment;
}

std::vector<fs::path> containers() { return tarnwick::voiceMemosContainers(platform::FolderEnvironment::live().home()); }

tarnwick::StatusOptions statusOptions(std::int64_t limit, const fs::path& storeRoot) {
    tarnwick::StatusOptions options;
    options.limit = limit;
    // Attributed to an application bundle on the other platform; Linux has none.
    options.responsible = std::nullopt;
    options.executable = tarnwick::Status::runningExecutable({});
    options.environment = environmentFor(storeRoot);
    options.containers = containers();
    return options;
}

std::vector<std::string> words(const Action& action) {
    if (std::holds_alternative<IngestVoiceMemos>(action)) return {"quill", "ingest", "voice-memos"};
    if (std::holds_alternative<IngestRecordings>(action)) return {"quill", "ingest", "recordings"};
    std::vector<std::string> all = {"quill", "delete", "--yes"};
    // Whatever is not an ingest is taken as a Delete. A new kind of action needs its own test
    // above, here and in command(), or std::get throws std::bad_variant_access.
    for (const auto& id : std::get<Delete>(action).ids) all.push_back(id);
    return all;
}

bool isShellSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
}

std::string shellWord(std::string_view word) {
    // An empty word must be quoted as '', or the shell would drop it.
    if (!word.empty() && std::all_of(word.begin(), word.end(), isShellSafe)) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

tarnwick::QuillCommand::Parsed command(const Action& action) {
    using namespace tarnwick::QuillCommand;
    if (std::holds_alternative<IngestVoiceMemos>(action)) return IngestCommand{IngestSource::voiceMemos, std::nullopt, false};
    if (std::holds_alternative<IngestRecordings>(action)) return IngestCommand{IngestSource::recordings, std::nullopt, false};
    return DeleteCommand{std::get<Delete>(action).ids, false, true, false};
}

}  // namespace

std::variant<StatusDocument, CLIError> status(const fs::path& storeRoot, std::int64_t limit) {
    const std::string json = tarnwick::Status::json(tarnwick::Store(storeRoot), statusOptions(limit, storeRoot));
    try {
        // Only a decoding failure becomes a CLIError; an exception thrown while the JSON is being
        // made passes to the caller.
        return StatusDocument::decode(json);
    } catch (const StatusDecodeError& error) {
        return CLIError("Could not read the status document: " + error.description());
    }
}

int run(const Action& action, const fs::path& storeRoot, const std::function<bool()>& isCancelled, const Lines& log,
        const Lines& error) {
    // The same commands quill runs, with its lines and statuses; a deletion was confirmed
    // by the person already, and never stops halfway.
    const tarnwick::CommandIO io{log, error, false, [](const std::string&) { return std::optional<std::string>(); }};
    // An empty isCancelled is replaced by one that answers false, since calling an empty
    // std::function throws.
    return tarnwick::QuillCommand::runParsed(command(action), tarnwick::Store(storeRoot), io, environmentFor(storeRoot),
                                             containers(), tarnwick::Status::runningExecutable({}),
                                             isCancelled ? isCancelled : [] { return false; });
}

std::string commandLine(const Action& action, const fs::path& storeRoot) {
    // The variable name stays outside the quotes so that the shell sees an assignment: a root of
    // "/data/my notes" gives QUILL_HOME='/data/my notes' quill ingest recordings.
    std::string line = "QUILL_HOME=" + shellWord(storeRoot.string());
    for (const auto& word : words(action)) line += " " + shellWord(word);
    return line;
}

}  // namespace quillbay::QuillCLI
