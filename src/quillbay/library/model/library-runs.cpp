// The library's store-action runs: one at a time, run in process on a thread of their own,
// their lines posted to the main queue in order and kept as the run log.

#include <thread>

#include <fmt/format.h>

#include "platform/concurrency/thread-priority.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {

// start() stores this text as the run's label, and finish() compares it with "Delete" to word the
// success toast, so the two must change together. An action type added to the variant does not
// compile until it has an overload here.
std::string Library::label(const QuillCLI::Action& action) {
    struct Labels {
        std::string operator()(const QuillCLI::Delete&) const { return "Delete"; }
        std::string operator()(const QuillCLI::IngestVoiceMemos&) const { return "Ingest Voice Memos"; }
        std::string operator()(const QuillCLI::IngestRecordings&) const { return "Transcribe the inbox"; }
    };
    return std::visit(Labels{}, action);
}

// Replaces the whole run, so the previous run's log goes with it.
void Library::setRun(RunState run) {
    run_ = std::move(run);
    notifyChanged();
}

// The running flag is what limits the library to one run: it is tested and set on the main thread,
// so it needs no lock, and it stays set until finish() arrives through the main queue.
void Library::start(const QuillCLI::Action& action, bool quiet) {
    if (run_.running) {
        flash(run_.label + " is still running — try again when it finishes", ToastMessage::Kind::failure);
        return;
    }
    runIsQuiet_ = quiet;
    const auto* deletion = std::get_if<QuillCLI::Delete>(&action);
    // An empty deletion is recorded as already finished with exit code -1, and no thread starts.
    // finish() will not follow, so the quiet flag is cleared here.
    if (deletion && deletion->ids.empty()) {
        setRun(RunState{"Delete", "", false, -1, {LogLine{platform::Uuid::random(), LogLine::Stream::system, "nothing to delete"}},
                        effects_.now()});
        assign(screen_, Screen::log);
        runIsQuiet_ = false;
        return;
    }

    const std::filesystem::path root = store_.root;
    // finish() receives only an exit code, so the ids are kept here for forgetDeletedVoices().
    if (deletion) runDeleteIDs_ = deletion->ids;
    const std::string command = QuillCLI::commandLine(action, root);
    setRun(RunState{label(action), command, true, std::nullopt,
                    {LogLine{platform::Uuid::random(), LogLine::Stream::system, "$ " + command}}, effects_.now()});
    if (!quiet) assign(screen_, Screen::log);
    // Each run gets a fresh flag, shared with its thread, so a cancelled run cannot stop the next
    // one.
    cancelFlag_ = std::make_shared<CancelFlag>();

    // The lines and the exit code reach the model through the main queue, in the order
    // they were posted; once the model is gone they are dropped.
    std::thread([action, root, flag = cancelFlag_, runAction = effects_.runAction, post = poster()] {
        // The returned callbacks copy post and hold no reference to the model, which may be
        // destroyed while this detached thread still works.
        auto lines = [&post](LogLine::Stream stream) {
            return [post, stream](const std::string& text) {
                post([text, stream](Library& library) { library.append(text, stream); });
            };
        };
        const int code = runAction(action, root, [flag] { return flag->isSet(); }, lines(LogLine::Stream::stdout),
                                   lines(LogLine::Stream::stderr));
        post([code](Library& library) { library.finish(code); });
    }).detach();
}

// The check for a repeated empty line looks at the log's last line, so it also holds across calls
// and between streams.
void Library::append(std::string_view text, LogLine::Stream stream) {
    for (std::string_view piece : platform::splitLines(text)) {
        // Never two empty lines in a row.
        if (piece.empty() && !run_.lines.empty() && run_.lines.back().text.empty()) continue;
        run_.lines.push_back(LogLine{platform::Uuid::random(), stream, std::string(piece)});
    }
    // With 395 lines kept and 10 added, the oldest 5 go and 400 remain.
    if (run_.lines.size() > logLimit) run_.lines.erase(run_.lines.begin(), run_.lines.end() - logLimit);
    notifyChanged();
}

void Library::finish(std::int32_t exitCode) {
    if (!run_.running) return;
    cancelFlag_.reset();
    run_.running = false;
    run_.exitCode = exitCode;
    // append() also notifies, which publishes the running flag and exit code written just above.
    append(exitCode == 0 ? std::string("done") : fmt::format("exited {}", exitCode), LogLine::Stream::system);
    forgetDeletedVoices();
    if (runIsQuiet_) {
        if (exitCode != 0) {
            assign(screen_, Screen::log);
        } else {
            flash(run_.label == "Delete" ? std::string("Deleted") : run_.label + " finished", ToastMessage::Kind::success);
            // This applies to whichever quiet action succeeded, not only to a deletion.
            if (screen_ == Screen::note) closeNote();
        }
        runIsQuiet_ = false;
    }
    // A failed run refreshes too, so the list shows whatever the store holds afterwards.
    refresh();
}

void Library::cancel() {
    // Only raises the flag: the run still counts as running, and start() still refuses, until
    // finish() is called.
    if (cancelFlag_) cancelFlag_->set();
}

void Library::report(const std::string& label, const std::string& message) {
    // Replacing the run now would send the remaining lines and exit code of the one in flight into
    // this report.
    if (run_.running) {
        flash(message, ToastMessage::Kind::failure);
        return;
    }
    // One line, line breaks and all.
    setRun(RunState{label, "", false, 0, {LogLine{platform::Uuid::random(), LogLine::Stream::system, message}}, effects_.now()});
    assign(screen_, Screen::log);
}

void Library::forgetDeletedVoices() {
    // Emptying the list keeps a later ingest from handling the same ids again.
    std::vector<std::string> ids = std::exchange(runDeleteIDs_, {});
    if (ids.empty()) return;
    std::thread([ids = std::move(ids), root = store_.root, forget = effects_.forgetVoices] {
        platform::lowerCurrentThreadPriority();
        const tarnwick::Store store(root);
        for (const auto& id : ids) {
            // A note still there, readable or not, failed to go: its voices stay.
            bool gone = false;
            try {
                // The exit code is not consulted: if A is gone and B is still there, only A's
                // voices are forgotten. A lookup that throws leaves gone false.
                gone = !store.noteById(id).has_value();
            } catch (const std::exception&) {
            }
            if (gone) forget(root, id);
        }
    }).detach();
}

}  // namespace quillbay
