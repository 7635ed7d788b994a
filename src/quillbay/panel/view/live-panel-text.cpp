/*
 * Turns transcript runs into styled text and draws the speaker labels among them as pills. The
 * text function walks the runs in order: plain words go through append, which joins neighbours of
 * equal style, while each label becomes a run of its own with a SpeakerPill beside it. The view
 * function splits that list into the runs for StyledText and a parallel list of pills, and its
 * decoration finds a piece's pill by run index, so both lists must keep the same length and order.
 */
#include "quillbay/panel/view/live-panel-text.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "quillbay/design/ink.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using platform::ui::Color;
using platform::ui::TextRun;
using transcription::LivePanelRun;

namespace {

// Adds a run, joined to the last one when nothing but the text tells them apart.
void append(std::vector<LivePanelTextRun>& into, LivePanelTextRun run) {
    if (run.text.text.empty()) return;
    // Neither a pill nor the run after it is joined, or words would end up inside the capsule.
    if (!into.empty() && !into.back().pill && !run.pill) {
        TextRun& last = into.back().text;
        const TextRun& next = run.text;
        if (last.font == next.font && last.color == next.color && last.background == next.background && last.link == next.link &&
            last.marked == next.marked) {
            last.text += next.text;
            return;
        }
    }
    into.push_back(std::move(run));
}

TextRun coloured(std::string text, Color color) {
    TextRun run;
    run.text = std::move(text);
    run.color = color;
    return run;
}

}  // namespace

namespace LivePanelText {

std::vector<LivePanelTextRun> text(const std::vector<LivePanelRun>& runs, const std::map<std::string, std::int64_t>& numbers,
                                   std::vector<TextRun> tail, const Link& link) {
    std::vector<LivePanelTextRun> result;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const LivePanelRun& run = runs[i];
        if (!run.block) {
            // Only index 0 is tested; a later plain run with this ending is shown. The index still
            // counts the skipped run, so links keep the numbering of the runs passed in.
            if (i == 0 && run.text.ends_with("] ")) continue;
            append(result, {coloured(run.text, run.pending ? Ink::tertiary : Ink::primary), std::nullopt});
            continue;
        }
        // Line feeds before a label break the lines before its pill, not inside it.
        std::string_view label = run.text;
        // For an empty label or one of line feeds alone the search gives npos, which min cuts to
        // the label's length. "\n\n[speaker 2] " gives 2.
        const std::size_t breaks = std::min(label.find_first_not_of('\n'), label.size());
        if (breaks > 0) append(result, {coloured(std::string(label.substr(0, breaks)), Ink::primary), std::nullopt});
        label.remove_prefix(breaks);
        const auto found = numbers.find(run.block->slot);
        const std::int64_t number = found == numbers.end() ? 1 : found->second;
        const Color tint = SpeakerPalette::forNumber(number);
        TextRun pill;
        // An em space and an en space make room for the dot.
        pill.text = "\u2003\u2002" + title(label, number);
        pill.font = TypeScale::caption.withWeight(platform::ui::FontWeight::semibold);
        pill.color = run.pending ? tint.opacity(0.55) : tint;
        // The link gets the position in runs, not in result, which joined runs and added line
        // feeds shift.
        if (link)
            if (auto url = link(static_cast<std::int64_t>(i), run)) pill.link = *url;
        pill.marked = true;
        result.push_back({std::move(pill), SpeakerPill{tint, run.pending}});
        // The speaker's words start on the line after the pill.
        append(result, {coloured("\n", Ink::primary), std::nullopt});
    }
    // The first tail run may join the transcript's last words when their style is equal.
    for (auto& run : tail) append(result, {std::move(run), std::nullopt});
    return result;
}

std::string title(std::string_view label, std::int64_t number) {
    // Each end is stripped by itself, and the closing bracket only with its space. With number 2,
    // "[speaker 2] " becomes "speaker 2", then "Speaker 2"; with number 3 it stays in lower case,
    // as does any other name.
    if (label.starts_with('[')) label.remove_prefix(1);
    if (label.ends_with("] ")) label.remove_suffix(2);
    std::string result(label);
    if (result == "speaker " + std::to_string(number)) result[0] = 'S';
    return result;
}

}  // namespace LivePanelText

namespace SpeakerPillRenderer {

void draw(platform::ui::GraphicsContext& context, const platform::ui::RunPiece& piece, const SpeakerPill& pill) {
    using platform::ui::Path;
    using platform::ui::Rect;
    const Rect& b = piece.bounds;
    // Bounds of x 10, y 20, 60 by 14 give a capsule at x 10, y 18, 66 by 18, and a dot at x 16, y
    // 24.5, centred on the same middle line, 27.
    const Rect capsule{b.x, b.y - 2, b.width + 6, b.height + 4};
    context.fill(platform::ui::Shape::capsule().path(capsule), pill.tint.opacity(pill.pending ? 0.08 : 0.18));
    Path dot;
    dot.addEllipse(Rect{b.x + 6, capsule.midY() - 2.5, 5, 5});
    context.fill(dot, pill.tint.opacity(pill.pending ? 0.55 : 1.0));
}

platform::ui::View view(std::vector<LivePanelTextRun> text, std::function<void(const std::string& link)> onLink) {
    // Shared with the decoration, which is still called after this function has returned.
    auto pills = std::make_shared<std::vector<std::optional<SpeakerPill>>>();
    std::vector<TextRun> runs;
    runs.reserve(text.size());
    for (auto& run : text) {
        pills->push_back(run.pill);
        runs.push_back(std::move(run.text));
    }
    platform::ui::StyledTextOptions options;
    options.onLink = std::move(onLink);
    options.decoration = [pills](platform::ui::GraphicsContext& context, const platform::ui::RunPiece& piece) {
        // A label split into several pieces gets a capsule and a dot behind each of them.
        if (piece.run < pills->size() && (*pills)[piece.run]) draw(context, piece, *(*pills)[piece.run]);
    };
    return platform::ui::StyledText(std::move(runs), std::move(options));
}

}  // namespace SpeakerPillRenderer

}  // namespace quillbay
