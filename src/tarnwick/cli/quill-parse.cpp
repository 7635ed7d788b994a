/*
 * Turns the argument list into one command struct, a help text or an error message, without
 * printing anything. parse looks for help, finds the subcommand by the first word and hands the
 * remaining words to that subcommand's own parser. Each parser starts from the struct's defaults
 * and changes them word by word; the first bad word throws ParseFailure, which parse catches and
 * returns as Error.
 */
#include <algorithm>
#include <charconv>

#include "platform/text/decimal-integer.hpp"
#include "tarnwick/cli/quill-command.hpp"

namespace tarnwick::QuillCommand {
namespace {

using Arguments = std::vector<std::string>;

// The first offending argument ends the parse; it travels as this.
struct ParseFailure {
    // Without the "quill: error: " in front, which run adds when it prints.
    std::string message;
};

// Never returns, so the helpers below can use a value right after the check that calls this.
[[noreturn]] void fail(std::string message) { throw ParseFailure{std::move(message)}; }

bool isHelp(const std::string& argument) { return argument == "-h" || argument == "--help"; }

// The argument after an option, taken as it is even when it begins with "-".
const std::string& valueOf(const Arguments& arguments, std::size_t& index) {
    // The option itself is at index. Moving index on to the value makes the caller's loop skip it,
    // so in "--limit 5" the 5 is not read as an argument of its own.
    if (index + 1 >= arguments.size()) fail("argument " + arguments[index] + ": expected one argument");
    return arguments[++index];
}

// An optional sign and decimal digits within the signed 64-bit range.
std::int64_t limitOf(const std::string& text) {
    auto value = platform::parseDecimalInteger(text);
    if (!value) fail("argument --limit: invalid int value: '" + text + "'");
    return *value;
}

[[noreturn]] void unrecognized(const std::string& argument) { fail("unrecognized arguments: " + argument); }

// Loops by index because valueOf moves it. A repeated option is no error: the last one counts.
Parsed parseStatus(const Arguments& arguments) {
    StatusCommand command;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        if (argument == "--json") {
            command.json = true;
        } else if (argument == "--limit") {
            command.limit = limitOf(valueOf(arguments, index));
        } else if (argument == "--responsible") {
            command.responsible = valueOf(arguments, index);
        } else {
            unrecognized(argument);
        }
    }
    return command;
}

// The source may stand before, between or after the options. Until it is found, any other word is
// reported as an invalid choice of source; afterwards even a valid source name is unrecognized, as
// the second word in "recordings voice-memos" is.
Parsed parseIngest(const Arguments& arguments) {
    IngestCommand command;
    bool sourceGiven = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        if (argument == "--download") {
            command.download = true;
        } else if (argument == "--limit") {
            command.limit = limitOf(valueOf(arguments, index));
        } else if (sourceGiven) {
            unrecognized(argument);
        } else if (argument == "voice-memos" || argument == "recordings") {
            command.source = argument == "voice-memos" ? IngestSource::voiceMemos : IngestSource::recordings;
            sourceGiven = true;
        } else {
            fail("argument source: invalid choice: '" + argument + "' (choose from 'voice-memos', 'recordings')");
        }
    }
    if (!sourceGiven) fail("the following arguments are required: source");
    return command;
}

Parsed parseWaveform(const Arguments& arguments) {
    WaveformCommand command;
    for (const auto& argument : arguments) {
        // unrecognized throws, so the line after it is reached only for --force.
        if (argument != "--force") unrecognized(argument);
        command.force = true;
    }
    return command;
}

Parsed parseDelete(const Arguments& arguments) {
    DeleteCommand command;
    for (const auto& argument : arguments) {
        if (argument == "-n" || argument == "--dry-run") {
            command.dryRun = true;
        } else if (argument == "-y" || argument == "--yes") {
            command.yes = true;
        } else if (argument == "--json") {
            // Only changes the output; it does not stand in for --yes.
            command.json = true;
        } else if (argument.starts_with("-")) {
            // A mistyped option such as --dryrun ends the parse here and is not looked up as a
            // note id. An id that begins with "-" can therefore not be given.
            unrecognized(argument);
        } else {
            command.ids.push_back(argument);
        }
    }
    if (command.ids.empty()) fail("the following arguments are required: note_id");
    return command;
}

Parsed parseMigrate(const Arguments& arguments) {
    MigrateCommand command;
    for (const auto& argument : arguments) {
        if (argument == "-n" || argument == "--dry-run") {
            command.dryRun = true;
        } else if (argument == "-y" || argument == "--yes") {
            command.yes = true;
        } else {
            // There are no positional arguments: a migration covers the whole store, so a note id
            // ends up here too.
            unrecognized(argument);
        }
    }
    return command;
}

Parsed parseProbe(const Arguments& arguments) {
    if (!arguments.empty()) unrecognized(arguments.front());
    return ProbeCommand{};
}

// One row of the table in parse. help is a reference to a namespace-level string, so building the
// table copies no text.
struct Subcommand {
    std::string_view word;
    const std::string& help;
    Parsed (*parse)(const Arguments&);
};

}  // namespace

ParseResult parse(const std::vector<std::string>& arguments) {
    bool helpAnywhere = std::any_of(arguments.begin(), arguments.end(), isHelp);
    // front() needs at least one argument; a help word that was found guarantees it, so this may
    // come before the empty check. "-x -h" gives the general help, "status -h" goes on to the
    // subcommand's own.
    if (helpAnywhere && arguments.front().starts_with("-")) return Help{helpText};
    if (arguments.empty()) return Error{"the following arguments are required: cmd"};

    const Subcommand subcommands[] = {
        {"probe", probeHelp, parseProbe},          {"status", statusHelp, parseStatus},
        {"ingest", ingestHelp, parseIngest},       {"waveform", waveformHelp, parseWaveform},
        {"delete", deleteHelp, parseDelete},       {"migrate", migrateHelp, parseMigrate},
    };
    const auto& word = arguments.front();
    auto subcommand = std::find_if(std::begin(subcommands), std::end(subcommands),
                                   [&](const Subcommand& candidate) { return candidate.word == word; });
    if (subcommand == std::end(subcommands)) {
        return Error{"argument cmd: invalid choice: '" + word +
                     "' (choose from 'probe', 'status', 'ingest', 'waveform', 'migrate', 'delete')"};
    }
    Arguments rest(arguments.begin() + 1, arguments.end());
    // Checked before the subcommand's parser runs, so "delete -h" shows help and does not complain
    // about missing ids. It also means that -h cannot be the value of an option.
    if (std::any_of(rest.begin(), rest.end(), isHelp)) return Help{subcommand->help};
    try {
        return subcommand->parse(rest);
    } catch (const ParseFailure& failure) {
        return Error{failure.message};
    }
}

}  // namespace tarnwick::QuillCommand
