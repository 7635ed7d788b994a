/*
 * Computes waveform bars from the media of stored notes and writes them into the notes' files. A
 * note passes through a row of checks and ends as skipped, refused, failed or written in the
 * report. The failures handled here are recorded and the loop goes on, so one bad note does not
 * stop the rest.
 */
#include "tarnwick/waveform/waveform-backfill.hpp"

#include <sys/stat.h>

#include "tarnwick/store/note-home.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace tarnwick {

BackfillReport backfillWaveforms(const Store& store, bool force) {
    BackfillReport report;
    for (auto& [notePath, note] : store.allNotesWithPaths().notes) {
        // With force, an existing waveform is computed again; a note without media is skipped
        // either way.
        if ((note.waveform && !force) || !note.media || note.media->empty()) {
            ++report.skipped;
            continue;
        }
        const NoteHome home = NoteHome::of(notePath, note.id, store.root());
        auto media = store.pathWithin(*note.media, home.mediaBoundary());
        if (!media) {
            ++report.refused;
            continue;
        }
        struct stat status {};
        // Media that stat cannot reach counts as skipped, whereas media that yields no bars counts
        // as failed, without a write error.
        if (::stat(media->c_str(), &status) != 0) {
            ++report.skipped;
            continue;
        }
        auto samples = Waveform::monoSamples(*media);
        auto bars = samples ? Waveform::peaks(*samples, Waveform::buckets) : std::vector<int>{};
        if (bars.empty()) {
            report.failed.push_back(note.id);
            continue;
        }
        note.waveform = Waveform::encode(bars);
        // A hand-written value the writer cannot spell again would leave the note unreadable.
        if (auto problem = readBackProblem(note)) {
            report.failed.push_back(note.id);
            report.writeErrors.try_emplace(note.id, "refusing to rewrite " + notePath.string() + ": " + *problem);
            continue;
        }
        try {
            Store::writeAtomically(note.toMarkdown(), notePath);
            ++report.written;
        } catch (const StoreError& error) {
            report.failed.push_back(note.id);
            report.writeErrors.try_emplace(note.id, error.message());
        }
    }
    return report;
}

}  // namespace tarnwick
