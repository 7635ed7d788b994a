// The guide AI apps read at the top of the AI folder, written as AGENTS.md and CLAUDE.md.
// A guide stays the system's only while nobody changes it; a person's own is left alone.

#include <algorithm>

#include "platform/files/regular-file.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/ai-folder/ai-folder-texts.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Whether the regular file at path holds exactly text; any failure to read says no.
bool holdsExactly(const fs::path& path, std::string_view text) {
    try {
        // The size passed is that of the expected text, as a longer file could not match anyway.
        // Links are refused, so a link to an identical file does not count as the guide.
        return platform::readRegularFile(path, text.size(), platform::RegularFile::Links::refuse) == text;
    } catch (const platform::FileReadError&) {
        // Answering no makes writeGuides treat an unreadable file as the person's and leave it
        // alone, which is the cautious outcome.
        return false;
    }
}

}  // namespace

// The library path is the only part taken from the argument, so moving the store changes the text
// and with it the digest that writeGuides compares.
std::string AIFolder::guideText(const fs::path& root) {
    return std::string("# AI folder\n\n") + AIFolderTexts::guideIntro +
           "The person chose these recordings for an AI app to read. The originals are in their Quillbay library:\n"
           "\n" +
           Status::pathText(root) +
           "\n"
           "\n"
           "## What is here\n"
           "\n"
           "Each recording has its own folder, named by its id:\n"
           "\n"
           "- `<id>/<id>.md` is the note: frontmatter with the title, when it was recorded (`captured`), how long it "
           "is (`duration_sec`) and other details, then any notes the person wrote below it.\n"
           "- `<id>/<id>.txt` is the transcript: the words as they were spoken, verbatim, from speech recognition. "
           "It may contain recognition errors, such as misheard words and misspelled names.\n"
           "- Audio and video, such as `<id>/<id>.m4a` and `<id>/<id>.mov`, are there only when the person chose to "
           "include them.\n"
           "\n"
           "Some recordings have no transcript, because nothing was recognised or they were never transcribed. "
           "Their folder holds only the note.\n"
           "\n"
           "The `transcript:` and `media:` paths inside a note point into the original library, not into this "
           "folder. The copies sit beside the note.\n"
           "\n"
           "## How to work with it\n"
           "\n"
           "- Only read. Do not change, move or delete anything in this folder.\n"
           "- When you answer from a recording, give its file name and quote the words you rely on.\n"
           "- Use only what the files say. When something is missing or unclear, say so.\n"
           "- Do not invent owners, deadlines or decisions that nobody stated.\n"
           "\n"
           "## Keeping it current\n"
           "\n"
           "Quillbay keeps these copies in step with the originals, so any change made here may be overwritten. It "
           "never touches files it did not put here, and the hidden `.quillbay.json` lists exactly the ones it did.\n";
}

// Decides for each guide name whether to keep, write, adopt or leave the file, then replaces the
// manifest's list with the guides that are still the system's. Ownership rests on the recorded
// stamp, so an edited guide is noticed without reading it.
void AIFolder::writeGuides(AIFolderManifest& manifest) const {
    // Held from the first look at the files until the list is replaced, so another holder of the
    // same lock cannot change them between check and write.
    std::lock_guard guard(lock());
    const std::string text = guideText(store_.root());
    // Compared with the recorded digest to tell whether a guide is out of date without opening the
    // file.
    const std::string digest = sha256Hex(text);
    // Every entry gets the digest of the current text, so this may be used only for a file that
    // holds exactly that text: one just written, or one just compared.
    auto ownEntry = [&](const fs::path& target, AIFileStamp stamp) {
        AIOwnedFile entry;
        entry.name = target.filename().string();
        entry.role = AIFileRole::guide;
        entry.stamp = stamp;
        entry.sha256 = digest;
        return entry;
    };
    std::vector<AIOwnedFile> guides;
    for (std::string_view name : guideNames) {
        const fs::path target = directory() / name;
        const auto stamp = AIFileStamp::of(target, false);
        auto recorded = std::find_if(manifest.guides.begin(), manifest.guides.end(),
                                     [&](const AIOwnedFile& guide) { return guide.name == name; });
        // The end test must come first, as recorded may be dereferenced only when an entry was
        // found. A file whose stamp differs falls through and is dropped from the list, even if it
        // was only touched; a later call can adopt it again if its text still matches.
        if (recorded != manifest.guides.end() && stamp && *stamp == recorded->stamp) {
            // Still the system's own: rewritten only when the text changed (the store moved).
            guides.push_back(recorded->sha256 == digest ? *recorded : ownEntry(target, AIFiles::write(text, target)));
        } else if (!AIFiles::anythingAt(target)) {
            // Also reached when a recorded guide has been deleted, so a removed guide comes back
            // at the next call.
            guides.push_back(ownEntry(target, AIFiles::write(text, target)));
        } else if (recorded == manifest.guides.end() && stamp && stamp->size == std::int64_t(text.size()) &&
                   holdsExactly(target, text)) {
            // Adopts an unlisted file that already has the right text, for example when a guide
            // was written but the manifest naming it was not saved. The file is not rewritten, so
            // its present stamp is recorded.
            guides.push_back(ownEntry(target, *stamp));
        }
        // Anything else there is the person's: never written, no longer listed.
    }
    // Replaced only after the loop, because recorded points into the old list; if a write throws,
    // that list is left as it was.
    manifest.guides = std::move(guides);
}

}  // namespace tarnwick
