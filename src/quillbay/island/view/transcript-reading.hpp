#pragma once
// Whether the live transcript follows the newest words or holds still for reading back, and
// what moves it between the two: a scroll up by hand starts reading from the start of the
// window shown then (an offset into the panel text, in UTF-8 bytes); "Live", a scroll back
// down to the end by hand, the panel closing or the recording's end go back to following.
// Geometry changes that no hand drove (new words, the box growing, a scroll to the end)
// never start or stop reading. One per island, kept across recordings; main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {

// One geometry of the transcript's scroll view, summed up.
struct TranscriptScroll {
    bool pinned = false;  // the end is in view, within 4 pt
    double offset = 0;
    double content = 0;
    double container = 0;
    static TranscriptScroll of(double offset, double content, double container);
    bool operator==(const TranscriptScroll&) const = default;
    static constexpr double pinTolerance = 4;
    static constexpr double overflowTolerance = 1;
};

class TranscriptReading : public platform::ui::ObservableObject {
public:
    // Where the trace lines go; none writes nothing.
    using Trace = std::function<void(const std::function<std::string()>&)>;
    static constexpr std::ptrdiff_t followingWindow = 2000;  // characters

    explicit TranscriptReading(Trace trace = {}) : trace_(std::move(trace)) {}

    bool followingLive() const { return followingLive_; }
    bool overflows() const { return overflows_; }
    bool scrolledByHand() const { return scrolledByHand_; }
    const std::optional<std::ptrdiff_t>& readingAnchor() const { return readingAnchor_; }
    // Raised each time the box should bring its end into view.
    std::uint64_t scrollToEnd() const { return scrollToEnd_; }

    // The runs the box shows: the newest 2000 characters while following, everything after
    // the anchor while reading.
    std::vector<transcription::LivePanelRun> window(const std::vector<transcription::LivePanelRun>& runs) const;

    // The scroll view's reports.
    void geometryChanged(const TranscriptScroll& old, const TranscriptScroll& now, const std::vector<transcription::LivePanelRun>& runs,
                         const std::function<void()>& enlarge);
    void overflowChanged(bool overflows);
    void phaseChanged(platform::ui::ScrollPhase phase);
    // New words arrived: while following at the end they scroll into view.
    void wordsChanged();

    // Reading starts from the start of the present following window; enlarge makes the box
    // as tall as the panel lets it be.
    void startReading(const std::vector<transcription::LivePanelRun>& runs, const std::function<void()>& enlarge);
    // "Live": back to following, the box scrolled to its end; the box keeps its size.
    void stopReading();
    // An applied speaker edit rebuilt the runs; the reading window keeps its place.
    void reanchorAfterEdit(std::int64_t editsApplied, const std::vector<transcription::LivePanelRun>& before,
                           const std::vector<transcription::LivePanelRun>& after);
    // The box left the screen: unless the recording runs on or is being filed, reading ends
    // and shrink puts the box back to its size.
    void boxGone(bool recordingOrSaving, const std::function<void()>& shrink);

private:
    void trace(const std::function<std::string()>& message) const {
        if (trace_) trace_(message);
    }

    Trace trace_;
    bool followingLive_ = true;
    bool overflows_ = false;
    bool scrolledByHand_ = false;
    std::optional<std::ptrdiff_t> readingAnchor_;
    std::uint64_t scrollToEnd_ = 0;
    std::optional<std::int64_t> editsSeen_;
};

}  // namespace quillbay
