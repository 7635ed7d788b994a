// The library's smaller actions: toasts, the notes in the AI folder, Ask AI, renaming,
// opening the store folder and the model check. File work runs on threads of its own and
// comes back to the main queue.

#include <system_error>
#include <thread>

#include "platform/unicode/number-format.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ai-folder-access.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/ai/model/ai-texts.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

using Kind = Library::ToastMessage::Kind;

// One text for two paths: askAI refuses with it before asking, and toastFor uses it when the
// outcome itself reports the same reason.
constexpr const char* stillTranscribingText = "Enhanced transcript is still making this transcript. Try again when it's done.";

std::set<std::string> membersOf(const tarnwick::AIFolder& folder) {
    const std::vector<std::string> ids = folder.members();
    return {ids.begin(), ids.end()};
}

// What an Ask-AI outcome shows: none for one that shows nothing.
std::optional<Library::ToastMessage> toastFor(const AskAI::Outcome& outcome, const std::string& numberLocale) {
    if (const auto* copied = std::get_if<AskAI::Copied>(&outcome)) return Library::ToastMessage{AskAIWords::copied(*copied), Kind::success};
    const auto* notReady = std::get_if<AskAI::NotReady>(&outcome);
    if (!notReady) return std::nullopt;
    // A lambda, so the catalogue is read only for the two reasons that end in a suggestion.
    const auto suggestion = [&] { return AskAIWords::switchSuggestion(notReady->mode, AIApp::catalogue()); };
    std::string text;
    switch (notReady->reason.reason) {
        using Reason = AINotReady::Reason;
        case Reason::tooLongToPaste: {
            const std::int64_t count = notReady->reason.characters;
            // An empty numberLocale picks the overload that takes no locale.
            text = "That's " + (numberLocale.empty() ? platform::formattedWholeNumber(count) : platform::formattedWholeNumber(count, numberLocale)) +
                   " characters, too long to paste into a chat. " + suggestion();
            break;
        }
        case Reason::stillTranscribing: text = stillTranscribingText; break;
        case Reason::noTranscript:
            text = "This recording has no transcript. Enhanced transcript, in the note's ⋯ menu, can make one.";
            break;
        case Reason::noteMissing: text = "That recording isn't in your library any more."; break;
        case Reason::aiFolderEmpty: text = "The AI folder is empty. Add recordings to it from the Library first."; break;
        case Reason::libraryEmpty: text = "Your library is empty. Make a recording first."; break;
        case Reason::needsLocalFolderApp: text = notReady->mode.name + ai::texts::cannotOpenAFolder + suggestion(); break;
    }
    return Library::ToastMessage{std::move(text), Kind::failure};
}

}  // namespace

// Toasts.

void Library::flash(std::string text, ToastMessage::Kind kind) {
    assign(toast_, std::optional(ToastMessage{std::move(text), kind}));
    // A newer flash replaces the pending clearing, so a toast stays its time after the last.
    toastTimer_->scheduleOnce(platform::Scheduler::seconds(toastSeconds),
                              [this] { assign(toast_, std::optional<ToastMessage>()); });
}

// The AI folder.

void Library::AIFolderChain::next() {
    // Runs on the main queue once a job's result has been handled. With nothing waiting it clears
    // busy; otherwise busy stays true while the oldest waiting job starts, so a call made in
    // between still joins the end of the line.
    if (waiting.empty()) {
        busy = false;
        return;
    }
    // The job is moved out and popped before it starts, so it can't be taken twice.
    auto begin = std::move(waiting.front());
    waiting.pop_front();
    begin();
}

// Runs work on a thread and hands its result to done on the main queue, one job at a time in the
// order of the calls. With three quick calls, the first starts and two wait; each finished job
// starts the next. busy and waiting have no lock, and next() touches them on the main queue, so
// callers must be there too.
void Library::afterAIFolderWork(std::function<std::set<std::string>()> work,
                                std::function<void(Library&, AIFolderResult)> done) {
    // The chain is held strongly and the library weakly: if the library goes away, the waiting
    // jobs still run and only their done is skipped.
    auto begin = [chain = aiFolderChain_, &queue = mainQueue_, alive = std::weak_ptr<Library*>(alive_),
                  work = std::move(work), done = std::move(done)] {
        std::thread([chain, &queue, alive, work, done] {
            // A std::exception becomes the result's string here, because one that left the thread
            // function would end the program.
            AIFolderResult result = [&]() -> AIFolderResult {
                try {
                    return work();
                } catch (const std::exception& error) {
                    // A store error's what() is its message.
                    return std::string(error.what());
                }
            }();
            // done comes before next(), so this job's result is in the library before the
            // following job starts.
            queue.post([chain, alive, done, result = std::move(result)]() mutable {
                if (auto library = alive.lock()) done(**library, std::move(result));
                chain->next();
            });
        }).detach();
    };
    if (aiFolderChain_->busy) {
        aiFolderChain_->waiting.push_back(std::move(begin));
        return;
    }
    aiFolderChain_->busy = true;
    begin();
}

// Marks the id as changing, queues the change, and lifts the mark when the result arrives. While
// the mark stands, another call for the same id is dropped, even one asking for the opposite;
// calls for other ids queue up behind it.
void Library::setInAIFolder(const std::string& id, bool included) {
    if (aiFolderChanging_.count(id)) return;
    std::set<std::string> changing = aiFolderChanging_;
    changing.insert(id);
    assign(aiFolderChanging_, std::move(changing));
    // The root and the media choice are read now, so the work touches no library member from its
    // thread, and a choice changed while the job waits doesn't alter it.
    const std::filesystem::path root = store_.root;
    const bool includeMedia = AIChoice::shared().includeMedia();
    afterAIFolderWork(
        [root, id, included, includeMedia] {
            const tarnwick::AIFolder folder{tarnwick::Store(root)};
            if (included) folder.add(id, includeMedia);
            else folder.remove(id);
            // The whole membership is read back after the change, so the library replaces its set
            // and doesn't patch it.
            return membersOf(folder);
        },
        [id, included](Library& library, AIFolderResult result) {
            // The mark goes before the result is looked at, so that a failed change can be tried
            // again.
            std::set<std::string> changing = library.aiFolderChanging_;
            changing.erase(id);
            library.assign(library.aiFolderChanging_, std::move(changing));
            if (const auto* reason = std::get_if<std::string>(&result)) {
                library.flash((included ? "Could not add it to the AI folder: " : "Could not take it out of the AI folder: ") + *reason,
                              Kind::failure);
                return;
            }
            library.assign(library.aiFolderMembers_, std::move(std::get<std::set<std::string>>(result)));
            library.flash(included ? "Added to the AI folder" : "Taken out of the AI folder", Kind::success);
        });
}

// Goes through the same chain as the changes: a reading asked for after an addition waits for it,
// and so can't put back the membership from before.
void Library::refreshAIFolder() {
    const std::filesystem::path root = store_.root;
    const bool syncing = syncsAIFolder_;
    const bool includeMedia = AIChoice::shared().includeMedia();
    afterAIFolderWork([root, syncing, includeMedia] { return AIFolderAccess::members(root, syncing, includeMedia); },
                      [](Library& library, AIFolderResult result) {
                          // A failed reading is silent.
                          if (auto* members = std::get_if<std::set<std::string>>(&result))
                              library.assign(library.aiFolderMembers_, std::move(*members));
                      });
}

void Library::emptyAIFolder() {
    const std::filesystem::path root = store_.root;
    afterAIFolderWork(
        [root]() -> std::set<std::string> {
            // Without a folder there is nothing to clear, and the answer is an empty set.
            if (!AIFolderAccess::exists(root)) return {};
            const tarnwick::AIFolder folder{tarnwick::Store(root)};
            folder.clear();
            // Asked again because the folder may be gone after clear(); the members are read only
            // if it is still there.
            return AIFolderAccess::exists(root) ? membersOf(folder) : std::set<std::string>();
        },
        [](Library& library, AIFolderResult result) {
            if (const auto* reason = std::get_if<std::string>(&result)) {
                library.flash("Could not empty the AI folder: " + *reason, Kind::failure);
                return;
            }
            library.assign(library.aiFolderMembers_, std::move(std::get<std::set<std::string>>(result)));
        });
}

// Ask AI.

void Library::askAI(const std::string& noteID) {
    // With no labelling job running the optional is empty and equals no id, so the request goes
    // ahead.
    if (effects_.labellingNoteID && effects_.labellingNoteID() == noteID) {
        flash(stillTranscribingText, Kind::failure);
        return;
    }
    // The outcome arrives on the main queue already.
    effects_.askAI(AIScope::recording(noteID), [alive = std::weak_ptr<Library*>(alive_)](AskAI::Outcome outcome) {
        // The outcome can arrive after the library is gone; it then shows nothing.
        auto library = alive.lock();
        if (!library) return;
        if (auto toast = toastFor(outcome, (*library)->effects_.numberLocale)) (*library)->flash(std::move(toast->text), toast->kind);
    });
}

// Renaming and the store folder.

void Library::retitle(const std::string& id, const std::string& title) {
    // Renames on a thread of its own, outside the AI folder's chain. The rename goes on even if
    // the library is destroyed meanwhile; only the report is dropped.
    std::thread([root = store_.root, id, title, post = poster()] {
        std::optional<std::string> failure;
        try {
            tarnwick::Store(root).retitle(id, title);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        post([failure](Library& library) {
            if (failure) library.flash("Could not rename: " + *failure, Kind::failure);
            // Reloads after a failure too, so the list shows the title the store really holds.
            library.refresh();
        });
    }).detach();
}

void Library::openStoreFolder() {
    const std::filesystem::path root = store_.root;
    std::error_code error;
    // symlink_status doesn't follow a link, so a link whose target is missing counts as existing
    // and no folder is made in its place. If the status can't be read, the path counts as absent,
    // and create_directories then sets error afresh.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) {
        std::filesystem::create_directories(root, error);
        if (error) {
            flash("Could not create " + root.string() + ": " + error.message(), Kind::failure);
            return;
        }
    }
    effects_.openFolder(root);
}

// The models.

void Library::checkModels(std::function<void()> done) {
    // Calls made during a check join it: with two more callers while one check runs, the inventory
    // is refreshed once and all three callbacks run after it. An empty done is allowed and adds
    // nothing to the list.
    if (modelsCheck_) {
        if (done) modelsCheck_->push_back(std::move(done));
        return;
    }
    // Shared with the thread's job, so callers added later through modelsCheck_ are in the list
    // that job goes through.
    modelsCheck_ = std::make_shared<std::vector<std::function<void()>>>();
    if (done) modelsCheck_->push_back(std::move(done));
    std::thread([models = models_, post = poster(), waiting = modelsCheck_] {
        models->refresh();
        post([waiting](Library& library) {
            // Cleared before the callbacks run: one that calls checkModels again then starts a new
            // check and doesn't add to the vector being looped over.
            if (library.modelsCheck_ == waiting) library.modelsCheck_.reset();
            for (auto& caller : *waiting) caller();
        });
    }).detach();
}

}  // namespace quillbay
