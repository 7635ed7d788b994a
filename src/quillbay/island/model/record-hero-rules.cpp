/*
 * Turns the session's phase and the record gate into one stage, from which the record control's
 * texts, hit area and looks are derived. heroStage comes first; the other functions take its
 * result along with hover, level or elapsed time, and keep no state, so equal inputs give equal
 * drawings. Spoken durations go through ICU and fall back to the clock text when ICU reports an
 * error.
 */
#include "quillbay/island/model/record-hero-rules.hpp"

#include <algorithm>
#include <memory>

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/recording/model/record-gate.hpp"

namespace quillbay {

using platform::ui::Color;
using platform::ui::CornerStyle;
using platform::ui::Path;
using platform::ui::Rect;
using platform::ui::Shape;
using Phase = PanelHold::Phase;

// The gate matters only while idle or failed: during a recording or a save the phase alone
// decides. A gate of a kind other than modelsLoading still gives ready, so the control stays
// pressable.
HeroStage heroStage(Phase phase, const std::optional<RecordGate>& recordBlock) {
    switch (phase) {
    case Phase::saved: return HeroStage::saved;
    case Phase::requesting: return HeroStage::starting;
    case Phase::recording: return HeroStage::recording;
    case Phase::saving: return HeroStage::saving;
    case Phase::idle:
    case Phase::failed:
        return recordBlock && recordBlock->kind() == RecordGate::Kind::modelsLoading ? HeroStage::preparing : HeroStage::ready;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new phase is left out.
    return HeroStage::ready;
}

bool heroEnabled(HeroStage stage) { return stage == HeroStage::ready || stage == HeroStage::recording; }

bool heroHot(HeroStage stage, bool hoveringDisc, bool hoveringCaption) {
    if (!heroEnabled(stage)) return false;
    // Once recording, hovering the caption no longer heats the disc.
    return hoveringDisc || (stage == HeroStage::ready && hoveringCaption);
}

std::string heroTitle(HeroStage stage) {
    switch (stage) {
    case HeroStage::ready: return "Start recording";
    case HeroStage::preparing: return "Getting the models ready";
    case HeroStage::starting: return "Starting recording";
    case HeroStage::recording: return "Stop recording";
    case HeroStage::saving: return "Saving recording";
    case HeroStage::saved: return "Recording saved";
    }
    return {};
}

std::string heroHint(HeroStage stage, const std::string& device) {
    return stage == HeroStage::ready ? "Records from " + device : std::string();
}

Path HeroHitShape::path(const Rect& rect) const {
    // The disc is centred across the rectangle and sits at its top. In one 300 wide and 130 high
    // at the origin it spans x 110 to 190, and the caption area is 280 wide and 50 high, starting
    // at y 80.
    Path path = Shape::ellipse().path({rect.midX() - disc / 2, rect.y, disc, disc});
    if (includesCaption) {
        const double width = std::min(rect.width, captionWidth);
        // A rectangle shorter than the disc would give a negative height, so it is held at zero.
        const double height = std::max(rect.maxY() - (rect.y + disc), 0.0);
        const Path caption = Shape::roundedRectangle(8, CornerStyle::continuous).path({rect.midX() - width / 2, rect.y + disc, width, height});
        path.addPath(caption);
    }
    return path;
}

Shape HeroHitShape::shape() const {
    // The lambda takes a copy of this value, so the shape may outlive the object it came from.
    return Shape::custom([shape = *this](const Rect& rect) { return shape.path(rect); });
}

HeroCore heroCore(HeroStage stage, bool hot) {
    // A fifth of the resting disc, 11.2 points; the stages that use it also have opacity 0, so the
    // core shrinks as it disappears.
    const double shrunk = 56 * 0.2;
    switch (stage) {
    case HeroStage::ready: {
        const double side = hot ? 60 : 56;
        // A corner of half the side makes a circle, while 28 with corner 7 below is a rounded
        // square.
        return {side, side / 2, 1};
    }
    case HeroStage::starting: return {28, 7, 0.5};
    case HeroStage::recording: return {hot ? 30.0 : 28.0, 7, 1};
    case HeroStage::preparing:
    case HeroStage::saving:
    case HeroStage::saved: return {shrunk, shrunk / 2, 0};
    }
    return {};
}

HeroHalo heroHalo(HeroStage stage, bool hot, float level, bool animates, bool reduceMotion) {
    using Kind = HeroHalo::Kind;
    switch (stage) {
    case HeroStage::ready:
        return {animates && !reduceMotion ? Kind::breathing : Kind::glow, hot ? 1.0 : 0.8, 1};
    case HeroStage::starting: return {Kind::glow, 0.45, 1};
    case HeroStage::recording: {
        // With reduce motion the level is ignored, so the glow holds still instead of following
        // the voice.
        if (reduceMotion) return {Kind::glow, 0.7, 1};
        // A level outside 0...1 (or not a number) draws like the nearest end.
        const double l = level > 0 ? std::min(double(level), 1.0) : 0.0;
        // Silence gives opacity 0.4 at scale 1, level 0.5 gives 0.7 at 1.08, and full level gives
        // 1 at 1.16.
        return {Kind::glow, 0.4 + 0.6 * l, 1 + 0.16 * l};
    }
    case HeroStage::preparing:
    case HeroStage::saving:
    case HeroStage::saved: return {};
    }
    return {};
}

std::string heroSpeech(std::int64_t seconds) {
    if (seconds <= 0) return "0 seconds";
    // 3725 seconds split into 1 hour, 2 minutes and 5 seconds; the remainder by 60 keeps whole
    // hours out of the minutes.
    const std::int64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
    UErrorCode status = U_ZERO_ERROR;
    // The locale is fixed to English to match the other texts here, whatever the system's
    // language.
    icu::MeasureFormat format(icu::Locale::getEnglish(), UMEASFMT_WIDTH_WIDE, status);
    if (U_FAILURE(status)) return clockString(double(seconds));
    std::vector<icu::Measure> measures;
    auto add = [&](std::int64_t amount, icu::MeasureUnit* unit) {
        // A Measure takes ownership of its unit, so a unit left out for a zero amount has to be
        // freed here.
        if (amount > 0) measures.emplace_back(icu::Formattable(amount), unit, status);
        else delete unit;
    };
    add(hours, icu::MeasureUnit::createHour(status));
    add(minutes, icu::MeasureUnit::createMinute(status));
    add(rest, icu::MeasureUnit::createSecond(status));
    if (U_FAILURE(status) || measures.empty()) return clockString(double(seconds));
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format.formatMeasures(measures.data(), int32_t(measures.size()), text, position, status);
    if (U_FAILURE(status)) return clockString(double(seconds));
    std::string out;
    return text.toUTF8String(out);
}

// Shorter than heroTitle's wording, and while recording it shows the elapsed time instead of the
// action: 65 seconds reads 1:05.
std::string heroCaptionTitle(HeroStage stage, std::int64_t elapsedSeconds) {
    switch (stage) {
    case HeroStage::ready: return "Start recording";
    case HeroStage::preparing: return "Getting the models ready";
    case HeroStage::starting: return "Starting\u2026";
    case HeroStage::recording: return clockString(double(elapsedSeconds));
    case HeroStage::saving: return "Saving";
    case HeroStage::saved: return "Saved";
    }
    return {};
}

std::string heroSavedLine(std::int64_t elapsedSeconds) {
    if (elapsedSeconds < 1) return "In your library";
    return clockString(double(elapsedSeconds)) + " recorded";
}

}  // namespace quillbay
