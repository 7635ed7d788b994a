/*
 * Carries out one parsed subcommand and turns its outcome into an exit status. run handles help
 * and argument errors itself and opens the store only for a real command; runParsed then wraps the
 * output channels, bundles everything into a Context and calls the runCommand overload for the
 * command's type. Commands that change the store take its lock before they look at it and hold it
 * until they return. Text for people goes through the wrapped channel, JSON through the raw one.
 */
#include <fmt/format.h>

#include "platform/time/time-zone.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/cli/quill-command.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/ingest/ingest-recordings.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/migration.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/voice-memos/store-probe.hpp"
#include "tarnwick/voice-memos/voice-memos-import.hpp"
#include "tarnwick/waveform/waveform-backfill.hpp"

namespace tarnwick::QuillCommand {
namespace {

namespace fs = std::filesystem;

// What every subcommand needs besides its own arguments.
struct Context {
    // These are all references, so a Context must not outlive the call of runParsed that builds
    // it.
    const Store& store;
    const CommandIO& io;  // terminal text, control characters made visible
    const CommandIO& raw;  // JSON documents, exact
    const std::map<std::string, std::string>& environment;
    const std::vector<fs::path>& containers;
    const std::string& executable;
    const std::function<bool()>& isCancelled;

    // For text that may quote notes; it passes through visibleControls, as everything sent to io
    // does.
    void out(std::string_view line) const { io.out(std::string(line)); }
    // JSON skips visibleControls, since a reader needs the document's characters unchanged.
    void document(const std::string& json) const { raw.out(json); }

    // A command that changes the store holds its lock from first look to last change, so that
    // two at once never act on the same notes and each reports only what it did itself.
    std::optional<platform::FileLock> lockStore() const {
        return store.lockChanges([this] {
            io.err("waiting for another command to finish changing the store at " + Status::pathText(store.root()));
        });
    }
};

// Note texts come from files anyone may have edited or synced: on a terminal a control
// character in them could move the cursor or start an escape sequence.
CommandIO terminalIO(const CommandIO& io) {
    // The lambdas refer to the io passed in, so it has to outlive the returned object; only isTTY
    // is copied.
    return CommandIO{
        [&io](const std::string& text) { io.out(visibleControls(text)); },
        [&io](const std::string& text) { io.err(visibleControls(text)); },
        io.isTTY,
        [&io](const std::string& question) { return io.prompt(visibleControls(question)); },
    };
}

// An operation that fails as a whole prints its error and gives status 2.
template <class Operation>
int orFailure(const CommandIO& io, Operation operation) {
    // Whatever the operation printed before the exception stays on the screen. The line break in
    // front of "error:" sets the message off from it.
    try {
        return operation();
    } catch (const std::exception& error) {
        io.err(std::string("\nerror: ") + error.what());
        return 2;
    }
}

// Asks before a change that cannot be taken back; none when it may go ahead, else the status.
std::optional<int> refusedConfirmation(const CommandIO& io, bool yes, const std::string& refusal,
                                       const std::string& question) {
    // The result reads the other way round from a yes or no: an empty optional means go ahead.
    // --yes is looked at first, so that scripts without a terminal get through.
    if (yes) return std::nullopt;
    if (!io.isTTY) {
        io.err(refusal);
        return 2;
    }
    auto answer = io.prompt(question);
    // At end of input nobody pressed Return after the question, so the message starts with a line
    // break of its own.
    if (!answer) {
        io.err("\ncancelled");
        return 1;
    }
    // " Yes " counts as yes. An empty line does not, which is what [y/N] in the questions
    // promises.
    auto word = platform::lowercased(trimmingWhitespaceAndNewlines(*answer));
    if (word == "y" || word == "yes") return std::nullopt;
    io.err("cancelled");
    return 1;
}

// Takes no lock, so status never waits for a running ingest or migration. Both forms of output
// come from the same document.
int runCommand(const Context& context, const StatusCommand& command) {
    auto document = Status::document(
        context.store, {command.limit, command.responsible, context.executable, context.environment, context.containers});
    if (command.json) {
        context.document(serialized(document));
    } else {
        context.out(Status::render(document));
    }
    return 0;
}

// Serves the reports of both ingest sources; a type passed here needs render() and a failed count.
// One failed item is enough for status 1, however many others went in.
template <class Report>
int reportIngest(const Context& context, const Report& report) {
    context.io.out("");
    context.io.out(report.render());
    context.io.out("\nstore: " + Status::pathText(context.store.root()));
    return report.failed > 0 ? 1 : 0;
}

int runCommand(const Context& context, const IngestCommand& command) {
    IngestLog log = [&](std::string_view line) { context.out(line); };
    return orFailure(context.io, [&] {
        if (command.source == IngestSource::recordings) context.io.out("inbox: " + context.store.inboxDir().string());
        // Named so that it lives until the lambda returns; an unnamed result would be destroyed on
        // this line, before the sweep and the import.
        const auto lock = context.lockStore();
        // Comes after the lock, so it cannot run while another command that takes the lock is
        // changing the store.
        context.store.sweepTemporaries();
        int status = 0;
        if (command.source == IngestSource::recordings) {
            status = reportIngest(context, ingestRecordings(context.store, command.limit, inboxSettleSeconds,
                                                            platform::TimeZone::current(), log, context.isCancelled));
        } else {
            status = reportIngest(context, ingestVoiceMemos(context.store, command.limit, command.download,
                                                            context.containers, context.isCancelled, log));
        }
        // A stopped ingest says so whatever its report counts.
        return context.isCancelled() ? cancelledStatus : status;
    });
}

// There is no dry run here, so the lock is always taken.
int runCommand(const Context& context, const WaveformCommand& command) {
    const auto lock = context.lockStore();
    context.store.sweepTemporaries();
    auto report = backfillWaveforms(context.store, command.force);
    context.io.out(fmt::format("wrote {}, skipped {}, refused {}", report.written, report.skipped, report.refused));
    for (const auto& id : report.failed) {
        // report.failed lists the ids, writeErrors the reasons for those that failed on writing.
        // An id without an entry there is reported as audio that could not be decoded.
        auto unwritten = report.writeErrors.find(id);
        context.io.err(unwritten == report.writeErrors.end() ? "  could not decode the audio for " + id
                                                             : "  could not write the waveform of " + id + ": " + unwritten->second);
    }
    // Refused notes are mentioned but leave the status alone: two refused and none failed still
    // gives 0.
    if (report.refused > 0) context.io.err("  a refused note has a `media:` outside its own files");
    // A note that could not be given its waveform is a failure, as in every other command.
    return report.failed.empty() ? 0 : 1;
}

// The same shape serves a dry run, a request that matched nothing and a finished deletion;
// "deleted" is true only for the last. Paths are given as the plan holds them, not shortened to
// the store's root as in the preview.
JSONValue deletePayload(bool deleted, const Store& store, const std::vector<std::string>& missing,
                        const std::vector<Deletion>& plans) {
    auto texts = [](const std::vector<std::string>& values) {
        JSONValue::Array array;
        for (const auto& value : values) array.push_back(JSONValue::string(value));
        return JSONValue::array(std::move(array));
    };
    JSONValue::Array notes;
    for (const auto& plan : plans) {
        std::vector<std::string> paths;
        for (const auto& path : plan.paths()) paths.push_back(path.string());
        notes.push_back(JSONValue::object({
            {"id", JSONValue::string(plan.noteId)},
            {"title", JSONValue::string(plan.title)},
            {"paths", texts(paths)},
            {"refused", texts(plan.refused)},
            {"shared", texts(plan.shared)},
            {"bytes", JSONValue::integer(plan.bytesFreed)},
        }));
    }
    return JSONValue::object({
        {"deleted", JSONValue::boolean(deleted)},
        {"store", JSONValue::string(Status::pathText(store.root()))},
        {"missing", texts(missing)},
        {"notes", JSONValue::array(std::move(notes))},
    });
}

// Plans first, shows the plan, asks, then deletes. Ids without a note do not stop the others: with
// one known and one unknown id the known note is deleted and the status is 0. Only when no id
// matches is it 1.
int runCommand(const Context& context, const DeleteCommand& command) {
    const auto& io = context.io;
    // A dry run changes nothing, so it waits for no one.
    std::optional<platform::FileLock> lock;
    // Taken before planning and kept while the question is open, so the plans the user agrees to
    // are not overtaken by another command that uses the lock.
    if (!command.dryRun) lock = context.lockStore();
    std::vector<Deletion> plans;
    std::vector<std::string> missing;
    auto planned = context.store.planDeletes(command.ids);
    for (std::size_t index = 0; index < planned.size(); ++index) {
        if (planned[index]) {
            plans.push_back(std::move(*planned[index]));
        } else {
            // Relies on planDeletes answering in the order of the ids, one entry for each, with an
            // empty entry for an id that has no note.
            missing.push_back(command.ids[index]);
        }
    }
    // Refers to missing and plans, so it must be called only after the loop above has filled them.
    auto payload = [&](bool deleted) { return serialized(deletePayload(deleted, context.store, missing, plans), 2, true); };
    auto printPayload = [&](bool deleted) { context.document(payload(deleted)); };

    // With --json the unknown ids are in the document's "missing" list instead.
    if (!command.json) {
        for (const auto& id : missing) io.err("no note with id " + id);
    }
    if (plans.empty()) {
        if (command.json) printPayload(false);
        return 1;
    }
    if (!command.json) {
        for (const auto& line : deletionPreview(plans, context.store.root())) io.out(line);
    }
    // Comes before the confirmation, so a dry run works without a terminal and without --yes.
    if (command.dryRun) {
        if (command.json) {
            printPayload(false);
        } else {
            io.out("dry run: nothing was deleted");
        }
        return 0;
    }
    // --json does not skip the question. As it also leaves out the preview, the user then sees
    // only the number of notes.
    if (auto refused = refusedConfirmation(
            io, command.yes, "refusing to delete without --yes when stdin is not a terminal",
            fmt::format("Delete {} note(s)? This cannot be undone [y/N] ", plans.size()))) {
        return *refused;
    }

    // One note that cannot be deleted does not keep the rest from being tried. Only StoreError is
    // handled per note; any other standard exception ends the loop and reaches orFailure in
    // runParsed, which gives status 2.
    bool failed = false;
    for (const auto& plan : plans) {
        try {
            context.store.deleteNote(plan);
        } catch (const StoreError& error) {
            io.err("  FAILED   " + plan.noteId + ": " + error.message());
            failed = true;
        }
    }
    // Leaves before the success output, so "deleted": true is printed only when every plan went
    // through.
    if (failed) return 1;
    if (command.json) {
        printPayload(true);
    } else {
        io.out(fmt::format("deleted {} note(s)", plans.size()));
    }
    return 0;
}

int runCommand(const Context& context, const MigrateCommand& command) {
    const auto& io = context.io;
    std::optional<platform::FileLock> lock;
    if (!command.dryRun) lock = context.lockStore();
    // The first pass, with true, only works out what would move; the second, with false, does it.
    // Both run under the same lock, so the count in the question belongs to the moves that follow.
    auto preview = migrateStore(context.store, true);
    io.out(preview.render());
    if (command.dryRun) return 0;
    // Notes that were refused appear in the preview printed above but do not count as work, so a
    // store with nothing else left ends here with 0.
    if (preview.migrated.empty()) {
        io.out("\nnothing to migrate");
        return 0;
    }
    if (auto refused = refusedConfirmation(
            io, command.yes, "refusing to migrate without --yes when stdin is not a terminal",
            fmt::format("Move {} note(s) into their own directories? [y/N] ", preview.migrated.size()))) {
        return *refused;
    }
    // Left until after the confirmation, so that a dry run or a "no" leaves the store untouched.
    context.store.sweepTemporaries();
    auto report = migrateStore(context.store, false);
    io.out("");
    io.out(report.render());
    io.out("\nstore: " + Status::pathText(context.store.root()));
    // A note moved only in part counts as a failure just like a refused one.
    return report.refused.empty() && report.partial.empty() ? 0 : 1;
}

// Looks only at the containers and never at the store, so it needs no lock.
int runCommand(const Context& context, const ProbeCommand&) {
    return orFailure(context.io, [&] {
        context.io.out(probe(context.containers).render());
        return 0;
    });
}

}  // namespace

int run(const std::vector<std::string>& arguments, const CommandIO& io,
        const std::map<std::string, std::string>& environment, const fs::path& home,
        const std::vector<fs::path>& containers, const std::string& executable) {
    auto result = parse(arguments);
    // Help and argument errors return before Store::open, so neither depends on a usable store.
    if (auto* help = std::get_if<Help>(&result)) {
        io.out(help->text);
        return 0;
    }
    if (auto* error = std::get_if<Error>(&result)) {
        io.err(std::string(usageLine));
        io.err("quill: error: " + error->message);
        return 2;
    }
    // The command line passes a callback that never cancels, so cancelledStatus can come only from
    // callers of runParsed.
    return runParsed(std::get<Parsed>(result), Store::open(std::nullopt, environment, home), io, environment, containers,
                     executable, [] { return false; });
}

int runParsed(const Parsed& command, const Store& store, const CommandIO& io,
              const std::map<std::string, std::string>& environment, const std::vector<fs::path>& containers,
              const std::string& executable, const std::function<bool()>& isCancelled) {
    // Context keeps a reference to this local, which lasts because the command finishes before the
    // function returns.
    const CommandIO terminal = terminalIO(io);
    Context context{store, terminal, io, environment, containers, executable, isCancelled};
    // A store that cannot be listed fails the command, never reads as an empty store.
    return orFailure(terminal, [&] {
        // The overload is chosen by the type held in the variant; a type added to Parsed without
        // its own runCommand does not compile.
        return std::visit([&](const auto& parsed) { return runCommand(context, parsed); }, command);
    });
}

}  // namespace tarnwick::QuillCommand
