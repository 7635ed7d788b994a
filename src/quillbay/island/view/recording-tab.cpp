/*
 * Draws the small tabs shown beside the housing while a recording runs and while it is filed.
 * LiveRecordingTab observes the session and copies four of its values into a RecordingTab, which
 * builds a row of dot, optional marks, clock and waveform. SavingTab builds its own row, and both
 * rows get their black plate from tabPlate. RecordingTab and SavingTab never touch the session, so
 * plain values are enough to draw them.
 */
#include "quillbay/island/view/recording-tab.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/view/saving-arc.hpp"
#include "quillbay/design/waveform.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/island/model/island-texts.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

View recordingDotCircle() {
    return Fill(Shape::circle(), Ink::live).frame(RecordingDot::side, RecordingDot::side).shadow(Ink::live.opacity(0.7), 4);
}

// The black tab beside the housing with its row: 20 pt in from the housing, 12 from the end.
View tabPlate(std::vector<View> row) {
    return ZStack({Fill(RecordingTabShape{6, 7}.shape(), Color::black()),
                   HStack(std::move(row), VerticalAlignment::center, 6).padding(EdgeInsets{0, 20, 0, 12})},
                  Alignment::leading());
}

// Digits of equal width keep the row from shifting as the clock counts; the font is a copy, so the
// shared type scale stays as it is.
Font monoDigits(Font font) {
    font.monospacedDigits = true;
    return font;
}

}  // namespace

View RecordingDot::body() const {
    return Component<RecordingDot>("RecordingDot", *this, [](const RecordingDot& props, ViewContext& context) {
        // The still dot returns before any state or animation is set up and stays at 0.4.
        if (!props.pulses) return recordingDotCircle().opacity(restingOpacity);
        auto on = context.state("on", false);
        // The first pass draws at 0.4 with on false; appearing sets it true, which moves the
        // target to 1.0 and gives the repeating animation a change to run over. Starting at true
        // would leave nothing to animate.
        context.onAppear([on] { on.set(true); });
        const DrawnValue opacity =
            context.drawnAnimated("pulse", on.get() ? 1.0 : restingOpacity, Animation::easeInOut(halfPeriod).repeatForever(true));
        return recordingDotCircle().opacity(opacity);
    });
}

View SystemAudioMark() {
    return SymbolImage("speaker.wave.2.fill")
        .font(TypeScale::microGlyph)
        .foregroundColor(Ink::sky)
        .help(island::texts::systemAudioHelp);
}

View ScreenCaptureMark() {
    return SymbolImage("display").font(TypeScale::microGlyph).foregroundColor(Ink::sky).help("Also recording the screen");
}

View RecordingTab::body() const {
    std::vector<View> row{RecordingDot{true}};
    if (hasSystemChannel) row.push_back(SystemAudioMark());
    if (captureScreen) row.push_back(ScreenCaptureMark());
    row.push_back(Text(clockString(elapsed)).font(monoDigits(TypeScale::monoLabel)).foregroundColor(Ink::primary).lineLimit(1).fixedSize());
    // Takes the width left by the marks and the fixed-size clock, so a longer clock narrows the
    // waveform instead of being cut.
    row.push_back(View(Waveform{levels, Waveform::Style::compact, Ink::coral}).frame(FrameSpec().maxWidth(infinity)));
    return tabPlate(std::move(row));
}

View LiveRecordingTab(std::shared_ptr<SessionModel> session) {
    return Component<std::shared_ptr<SessionModel>>("LiveRecordingTab", std::move(session),
                                                    [](const std::shared_ptr<SessionModel>& model, ViewContext& context) {
                                                        context.observe(*model);
                                                        const Session& s = model->session();
                                                        return View(RecordingTab{s.elapsed.get(), s.levels.get(),
                                                                                 s.hasSystemChannel.get(), s.captureScreen.get()});
                                                    });
}

View SavingTab::body() const {
    return Component<SavingTab>("SavingTab", *this, [](const SavingTab& props, ViewContext& context) {
        const bool reduce = context.environment(StandardEnvironment::reduceMotion);
        // Visible without reduce motion turns, visible with it pulses, and hidden does neither, so
        // the arc is drawn still.
        View arc = View(SavingArc{props.visible && !reduce, props.visible && reduce, 1.5, 11}).accessibilityHidden();
        return tabPlate({arc, Text("Saving\u2026").font(TypeScale::monoLabel).foregroundColor(Ink::primary).lineLimit(1).fixedSize(),
                         Spacer(0)})
            .accessibilityElement(AccessibilityChildren::combine)
            .accessibilityLabel("Saving recording");
    });
}

}  // namespace quillbay
