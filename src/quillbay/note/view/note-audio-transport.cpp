/*
 * Draws the note screen's one-row player: a button, a track that shows progress, the recording's
 * length and, below it, the player's error. The body observes the player and is rebuilt from its
 * playing, progress and error values, so the view keeps no playback state. Clicks go back as
 * toggle with the note and the store root; the track takes no clicks.
 */
#include "quillbay/note/view/note-audio-transport.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/waveform.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// The played part of a track: its leading share of the width.
Shape leadingShare(double fraction) {
    // The clamp keeps the clip within the track when progress falls below 0 or above 1. A fraction
    // of 0.25 on a track 200 wide uncovers the first 50.
    return Shape::custom([fraction](const Rect& rect) {
        Path path;
        path.addRect({rect.x, rect.y, rect.width * std::clamp(fraction, 0.0, 1.0), rect.height});
        return path;
    });
}

// The same picture is laid down twice, faded and in full colour, and the full one is clipped to
// the played share. Both copies must have the same shape and size, or the played part would not
// sit exactly on the faded one. Without a waveform a bar 3 high takes its place.
View track(const std::vector<float>& waveform, double progress) {
    View faded, full;
    if (waveform.empty()) {
        faded = Fill(Shape::capsule(), Ink::lilac.opacity(0.5)).frame(std::nullopt, 3);
        full = Fill(Shape::capsule(), Ink::lilac).frame(std::nullopt, 3);
    } else {
        faded = Waveform{waveform, Waveform::Style::still, Ink::lilac.opacity(0.5)};
        full = Waveform{waveform, Waveform::Style::still, Ink::lilac};
    }
    return ZStack({faded, full.clipShape(leadingShare(progress))}, Alignment::leading())
        .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading()))
        .allowsHitTesting(false)
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityLabel("Playback position")
        .accessibilityValue(NoteAudioTransport::positionValue(progress));
}

}  // namespace

std::string NoteAudioTransport::positionValue(double progress) {
    // Expects a fraction, not a percentage: 0.374 becomes 37.4 and reads "37 percent". Halves
    // round away from zero.
    return std::to_string(std::lround(progress * 100)) + " percent";
}

// The player must not be null, since it is dereferenced at once; the note screen adds this row
// only when it has one. The button's action keeps a reference to the player but copies of the note
// and the store root, so the player has to outlive the view.
View NoteAudioTransport::body() const {
    return Component<NoteAudioTransport>("NoteAudioTransport", *this, [](const NoteAudioTransport& props, ViewContext& context) {
        NotePlayer& player = *props.player;
        context.observe(player);
        const bool playing = player.playing();
        const std::string label = playing ? "Pause" : "Play the recording";
        View button = Button(
            [note = props.note, storeRoot = props.storeRoot, &player] { player.toggle(note, storeRoot); },
            ZStack({Fill(Shape::circle(), Ink::lilac),
                    SymbolImage(playing ? "pause.fill" : "play.fill").font(TypeScale::glyph).foregroundColor(Ink::brandInk)})
                .frame(28, 28)
                .contentShape(Shape::circle()))
            .help(label)
            .accessibilityLabel(label);
        std::vector<View> row{button, track(props.waveform, player.progress())};
        // The length comes from the note, not from the player, so it can stand there before
        // anything is played. If formatDuration returns nothing, the text is left out and the
        // track takes the width.
        if (auto length = formatDuration(props.note.durationSec)) {
            row.push_back(Text(*length)
                              .font(TypeScale::caption.withMonospacedDigits())
                              .foregroundColor(Ink::tertiary)
                              .fixedSize());
        }
        View line = HStack(std::move(row), VerticalAlignment::center, 10);
        if (!player.error()) return line;
        // Under the row without taking room in it.
        return line.overlay(Text(*player.error())
                                .font(TypeScale::micro)
                                .foregroundColor(Ink::degraded)
                                .lineLimit(2)
                                .fixedSize(false, true)
                                .offset(0, 18),
                            Alignment::bottomLeading());
    });
}

}  // namespace quillbay
