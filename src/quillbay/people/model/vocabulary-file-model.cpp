/*
 * Keeps the text of the vocabulary file in step with the disk and carries out edits as read,
 * change, write. reload sets the text and the problem together, apply builds on it, and arm keeps
 * a watch that runs both reload and itself again after each change. The owner has to call reload
 * and arm once, since construction does neither.
 */
#include "quillbay/people/model/vocabulary-file-model.hpp"

#include "platform/files/file-watch.hpp"
#include "platform/ui/application.hpp"
#include "tarnwick/store/store-error.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace quillbay {

using tarnwick::Vocabulary;

// Until the first reload the text is the template. alive_ holds a pointer back to this model,
// which watch callbacks reach only through a weak reference.
VocabularyFileModel::VocabularyFileModel(const std::filesystem::path& storeRoot, platform::MainQueue& queue,
                                         std::function<bool(const std::filesystem::path&)> open)
    : url_(storeRoot / Vocabulary::fileName),
      queue_(queue),
      open_(open ? std::move(open) : [](const std::filesystem::path& file) { return platform::ui::openFile(file); }),
      markdown_(Vocabulary::templateText),
      alive_(std::make_shared<VocabularyFileModel*>(this)) {}

// A callback that runs after this finds the reference expired or the pointer null, and does
// nothing.
VocabularyFileModel::~VocabularyFileModel() { *alive_ = nullptr; }

void VocabularyFileModel::reload() {
    const auto read = Vocabulary::read(url_);
    switch (read.kind) {
        case Vocabulary::ReadResult::Kind::text:
            assign(markdown_, read.text);
            assign(problem_, std::optional<std::string>());
            break;
        // A missing file is no problem: the template stands in, so the first edit can create the
        // file from it.
        case Vocabulary::ReadResult::Kind::missing:
            assign(markdown_, std::string(Vocabulary::templateText));
            assign(problem_, std::optional<std::string>());
            break;
        // The problem set here makes apply stop before writing, so the empty text never replaces
        // the file's contents.
        case Vocabulary::ReadResult::Kind::unreadable:
            assign(markdown_, std::string());
            assign(problem_, std::optional<std::string>(std::string(unreadableText)));
            break;
    }
}

void VocabularyFileModel::arm() {
    std::weak_ptr<VocabularyFileModel*> alive = alive_;
    // Arming again after each change also moves the watch from the folder to the file once the
    // file exists.
    const auto changed = [alive] {
        if (auto owner = alive.lock(); owner && *owner) {
            (*owner)->reload();
            (*owner)->arm();
        }
    };
    // The old watch goes first, so that its thread is joined before the new one starts.
    watch_.reset();
    watch_ = platform::FileWatch::make(url_, changed, queue_);
    watchingFolder_ = false;
    if (!watch_) {
        watch_ = platform::FileWatch::make(url_.parent_path(), changed, queue_);
        watchingFolder_ = watch_ != nullptr;
    }
}

bool VocabularyFileModel::apply(const std::function<std::string(const std::string&)>& edit) {
    reload();
    // Only an unreadable file gets here, as reload has just cleared any earlier save failure.
    if (problem_) return false;
    const std::string edited = edit(markdown_);
    // An edit that changes nothing counts as success without touching the disk.
    if (edited == markdown_) return true;
    try {
        // The first word may come before the first recording made the store.
        tarnwick::Store(url_.parent_path()).ensureLayout();
        tarnwick::Store::writeAtomically(edited, Vocabulary::writeTarget(url_));
    } catch (const tarnwick::StoreError& error) {
        assign(problem_, std::optional<std::string>(std::string(saveFailedPrefix) + error.description()));
        arm();
        return false;
    }
    // Set at once rather than when the watch fires, because callers look up the new row right
    // after apply returns.
    assign(markdown_, edited);
    arm();
    return true;
}

void VocabularyFileModel::openInEditor() {
    if (Vocabulary::read(url_).kind == Vocabulary::ReadResult::Kind::missing) {
        try {
            tarnwick::Store(url_.parent_path()).ensureLayout();
        } catch (const tarnwick::StoreError&) {
            // Opened all the same: the editor can create it.
        }
        // The file may exist now, so the watch can move from the folder onto it.
        arm();
    }
    open_(url_);
}

}  // namespace quillbay
