/*
 * Switches a transcript between following its newest words and holding still at an anchor, driven
 * by reports from its scroll view. The phase report records whether a hand is scrolling, and the
 * geometry report is judged by that flag, so the phase must arrive before the geometry it
 * explains. Starting to read stores the anchor at which window() cuts the runs; stopping clears it
 * and raises a counter that sends the box to its end.
 */
#include "quillbay/island/view/transcript-reading.hpp"

#include <cstdint>

#include "quillbay/panel/model/live-transcript-window.hpp"

namespace quillbay {

using transcription::LivePanelRun;

namespace {

// Drops the fraction, so 12.9 is traced as 12.
std::string whole(double value) { return std::to_string(std::int64_t(value)); }
const char* word(bool value) { return value ? "true" : "false"; }

}  // namespace

TranscriptScroll TranscriptScroll::of(double offset, double content, double container) {
    // With content 500 and a container of 53, offsets from 443 up are pinned, as 443 + 53 reaches
    // 496. Text shorter than the container is pinned at offset 0 already.
    return {offset + container >= content - pinTolerance, offset, content, container};
}

std::vector<LivePanelRun> TranscriptReading::window(const std::vector<LivePanelRun>& runs) const {
    if (readingAnchor_) return LiveTranscriptWindow::suffix(runs, *readingAnchor_);
    return LiveTranscriptWindow::tail(runs, followingWindow);
}

void TranscriptReading::geometryChanged(const TranscriptScroll& old, const TranscriptScroll& now, const std::vector<LivePanelRun>& runs,
                                        const std::function<void()>& enlarge) {
    trace([&] {
        return "transcript scroll offset " + whole(old.offset) + "\u2192" + whole(now.offset) + " content " + whole(now.content) + " box " +
               whole(now.container) + " pinned " + word(now.pinned) + " hand " + word(scrolledByHand_) + " reading " +
               word(readingAnchor_.has_value());
    });
    // Set before the hand check, because growth without a hand also moves the end in or out of
    // view.
    assign(followingLive_, now.pinned);
    if (!scrolledByHand_) return;
    if (now.pinned) {
        // Being pinned is not enough: text that fits is always pinned, so ending needs a downward
        // move over text that really overflows.
        if (old.offset < now.offset && now.content > now.container + TranscriptScroll::overflowTolerance) stopReading();
    } else if (now.offset < old.offset) {
        startReading(runs, enlarge);
    }
}

void TranscriptReading::overflowChanged(bool overflows) { assign(overflows_, overflows); }

void TranscriptReading::phaseChanged(platform::ui::ScrollPhase phase) {
    trace([&] { return "transcript scroll phase " + std::string(platform::ui::scrollPhaseName(phase)); });
    using P = platform::ui::ScrollPhase;
    // Decelerating counts as by hand, since the glide after the release still belongs to that
    // scroll.
    assign(scrolledByHand_, phase == P::tracking || phase == P::interacting || phase == P::decelerating);
}

void TranscriptReading::wordsChanged() {
    if (!followingLive_ || readingAnchor_) return;
    trace([] { return std::string("transcript scrollTo bottom: new words, following"); });
    ++scrollToEnd_;
    notifyChanged();
}

void TranscriptReading::startReading(const std::vector<LivePanelRun>& runs, const std::function<void()>& enlarge) {
    if (readingAnchor_) return;
    // The anchor is the byte length before the following window: 9000 bytes in all with a tail of
    // 2100 give 6900. Both counts are made signed before subtracting.
    const std::ptrdiff_t anchor = std::ptrdiff_t(LiveTranscriptWindow::utf8Count(runs)) -
                                  std::ptrdiff_t(LiveTranscriptWindow::utf8Count(LiveTranscriptWindow::tail(runs, followingWindow)));
    trace([anchor] { return "transcript reading started, anchor " + std::to_string(anchor); });
    assign(readingAnchor_, std::optional<std::ptrdiff_t>(anchor));
    if (enlarge) enlarge();
}

void TranscriptReading::stopReading() {
    if (!readingAnchor_) return;
    trace([] { return std::string("transcript reading stopped"); });
    readingAnchor_.reset();
    followingLive_ = true;
    // The end of reading brings the newest words back into view.
    trace([] { return std::string("transcript scrollTo bottom: reading ended"); });
    // The anchor and the flag were written directly, so the one notification below announces all
    // three changes.
    ++scrollToEnd_;
    notifyChanged();
}

void TranscriptReading::reanchorAfterEdit(std::int64_t editsApplied, const std::vector<LivePanelRun>& before,
                                          const std::vector<LivePanelRun>& after) {
    // The first call only records the count, as there is no earlier one to differ from.
    const bool changed = editsSeen_ && *editsSeen_ != editsApplied;
    editsSeen_ = editsApplied;
    if (!changed || !readingAnchor_) return;
    assign(readingAnchor_, std::optional<std::ptrdiff_t>(LiveTranscriptWindow::reanchor(*readingAnchor_, before, after)));
}

void TranscriptReading::boxGone(bool recordingOrSaving, const std::function<void()>& shrink) {
    if (recordingOrSaving) return;
    stopReading();
    if (shrink) shrink();
}

}  // namespace quillbay
