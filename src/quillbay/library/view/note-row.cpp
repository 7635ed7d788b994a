/*
 * Draws one note as a card with two faces that share a layout of origin plate, title line, preview
 * and footer. The open face is one large button that opens the note, with a trash button laid over
 * it while the pointer is inside; the armed face asks for confirmation before a delete. The trash
 * button, the menu's delete item and the accessibility action all set the same armed state, and
 * onDelete is called just from the armed face's Delete button. The row changes no note itself: it
 * hands the note's id or path to callbacks, and an empty callback makes its control do nothing.
 */
#include "quillbay/library/view/note-row.hpp"

#include <cctype>
#include <limits>

#include "platform/ui/application.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/view/ai-folder-mark.hpp"
#include "quillbay/design/glyph-button.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/note/view/library-chips.hpp"
#include "quillbay/note/model/note-files.hpp"
#include "quillbay/design/waveform.hpp"
#include "quillbay/library/model/library-texts.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// The font comes in by value, so the shared TypeScale entry passed by a caller keeps its own
// weight.
Font weighted(Font font, FontWeight weight) {
    font.weight = weight;
    return font;
}

// The symbol is a view that owns no text, so what symbol(origin) returns has to outlive this
// value.
struct OriginLook {
    std::string_view symbol;
    Color tint;
    LibraryPlate::Style style;
};

OriginLook originLook(NoteOrigin origin) {
    using Style = LibraryPlate::Style;
    switch (origin) {
    case NoteOrigin::dudid: return {symbol(origin), Ink::lilac, Style::washed};
    case NoteOrigin::call: return {symbol(origin), Ink::sky, Style::washed};
    case NoteOrigin::screen: return {symbol(origin), Ink::sky, Style::washed};
    case NoteOrigin::voiceMemo: return {symbol(origin), Ink::coral, Style::washed};
    case NoteOrigin::inbox: return {symbol(origin), Ink::lilac, Style::neutral};
    case NoteOrigin::email: return {symbol(origin), Ink::lilac, Style::neutral};
    }
    // A value that matches no case gets the dudid look, so the row still has a plate to draw.
    return {symbol(NoteOrigin::dudid), Ink::lilac, Style::washed};
}

// The trash button fades with the hot flag and the faces swap in 0.12 s; drawn offscreen,
// each shows its end state at once.
std::optional<Animation> rowMotion(ViewContext& context) {
    return context.environment(offscreenRender) ? std::nullopt : std::optional(Animation::easeOut(0.12));
}

// hot is the end the ease heads for; draw runs again with each new share, so it must own whatever
// it captures.
struct HoverEase {
    bool hot = false;
    std::function<View(double)> draw;  // the view at the eased share of the hover look: 0 resting, 1 hot
};

// What eases as the pointer comes and goes (the card's look, the trash): a component of its
// own, so that each frame of the ease runs this small body, not the row's.
View hoverEase(const char* name, bool hot, std::function<View(double)> draw) {
    return Component<HoverEase>(name, {hot, std::move(draw)}, [](const HoverEase& props, ViewContext& context) {
        // The share moves towards 1 or 0 from where it stands. With no motion it jumps to the end,
        // and draw sees just 0 or 1.
        return props.draw(context.animated("shown", props.hot ? 1 : 0, rowMotion(context)));
    });
}

}  // namespace

// The null pasteboard is a valid choice: the copy item then takes the general one at the moment it
// is clicked.
NoteRow::Effects NoteRow::Effects::live() {
    return {[](const std::filesystem::path& path) { return revealFile(path); },
            [](const std::filesystem::path& path) { return platform::ui::openFile(path); }, nullptr};
}

// This picks the wording alone; onDelete receives just the id, whichever text was shown. With a
// video and an AI copy the question names the note, video and AI copy, and leaves the audio out.
std::string NoteRow::confirmation(bool hasVideo, bool inAIFolder) {
    if (hasVideo) return inAIFolder ? "Delete the note, video and AI copy?" : "Delete the note, audio and video?";
    return inAIFolder ? "Delete the note, audio and AI copy?" : "Delete the note, transcript and audio?";
}

// The note's own preview wins even while its quality is pending. body repeats these two tests to
// choose the colour and line limit, so the conditions have to change together.
std::string NoteRow::previewText(const LibraryRowModel& row) {
    if (!row.preview.empty()) return row.preview;
    return row.note.quality == "pending" ? "No transcript yet — the recording is safe" : "Nothing to preview";
}

std::string NoteRow::identifier(const std::string& noteID) { return "library.note-row." + noteID; }

// The order of the first three items is relied on: body takes the actions at index 1 and 2 for its
// accessibility actions. New items belong after them.
std::vector<MenuItem> NoteRow::menu(const std::function<void()>& arm) const {
    const std::string id = row.note.id;
    const std::filesystem::path file = row.note.path;
    // The actions copy the id, paths and callbacks instead of holding this row, since they run
    // long after the menu was built.
    std::vector<MenuItem> items{
        {"Open", [onOpen = onOpen, id] { if (onOpen) onOpen(id); }},
        {library::texts::showInFileManager, [reveal = effects.reveal, file] { if (reveal) reveal(file); }},
        {"Open Folder", [open = effects.openFile, folder = file.parent_path()] { if (open) open(folder); }},
    };
    // This item comes and goes with the video, so positions after it shift: the first divider is
    // at index 3 without a video and at 4 with one.
    if (const auto video = NoteFiles::video(row.note, storeRoot))
        items.push_back({"Open Video", [open = effects.openFile, video = *video] { if (open) open(video); }});
    items.push_back(MenuItem::divider());
    items.push_back({"Ask AI about this", [onAskAI = onAskAI, id] { if (onAskAI) onAskAI(id); }});
    // The label and the action share this one reading, so a click asks for what the label said
    // even if membership has changed since.
    const bool in = inAIFolder;
    items.push_back({in ? "Remove from AI folder" : "Add to AI folder", [set = onSetInAIFolder, id, in] { if (set) set(id, !in); }});
    items.push_back(MenuItem::divider());
    items.push_back({"Copy Note ID", [pasteboard = effects.pasteboard, id] { (pasteboard ? pasteboard : Pasteboard::general())->setString(id); }});
    items.push_back(MenuItem::divider());
    // Choosing this deletes nothing; it turns the row to its armed face.
    items.push_back({"Delete\u2026", arm});
    return items;
}

View NoteRow::body() const {
    return Component<NoteRow>("NoteRow", *this, [](const NoteRow& props, ViewContext& context) {
        const auto hovering = context.state("hovering", false);
        const auto armed = context.state("armed", false);
        const bool hot = hovering.get();
        const LibraryRowModel& row = props.row;
        const std::string id = row.note.id;
        const auto arm = [armed] { armed.set(true); };
        // The faces swap at once on the armed flag, and just the incoming one fades. At a share of
        // 0.25 the armed face, if showing, has opacity 0.25, while the open face, coming back
        // after a cancel, has 0.75.
        const double armedShown = context.animated("armedFace", armed.get() ? 1 : 0, rowMotion(context));

        // The layout both faces share, each with its own footer.
        const auto content = [&](View footer) {
            // The enclosing lambda captures by reference, which holds because both faces call it
            // before this body returns.
            const OriginLook origin = originLook(row.origin);
            std::vector<View> title{Text(row.title).font(weighted(TypeScale::rowTitle, FontWeight::semibold)).foregroundColor(Ink::primary).lineLimit(1),
                                    Spacer(4)};
            if (props.inAIFolder) title.push_back(AIFolderMark{});
            title.push_back(Text(row.when).font(TypeScale::caption.withMonospacedDigits()).foregroundColor(Ink::tertiary).fixedSize());
            const bool fallback = row.preview.empty();
            View preview = Text(previewText(row))
                               .font(TypeScale::rowBody)
                               .foregroundColor(!fallback ? Ink::secondary : row.note.quality == "pending" ? Ink::honey : Ink::tertiary)
                               .lineLimit(fallback ? 1 : 2)
                               .lineSpacing(fallback ? 0 : 1);
            return HStack({View(LibraryPlate::symbol(std::string(origin.symbol), origin.tint, origin.style, 28)).font(TypeScale::glyph),
                           VStack({HStack(std::move(title), VerticalAlignment::center, 6), preview, std::move(footer)},
                                  HorizontalAlignment::leading, 4)},
                          VerticalAlignment::top, 10)
                .padding(EdgeInsets{10, 8, 10, 8})
                .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                .contentShape(Shape::roundedRectangle(LibraryCardSurface::cornerRadius));
        };

        const auto menu = props.menu(arm);
        // The armed card is not wrapped in the opening button, so a click beside Delete and Cancel
        // does not open the note.
        if (armed.get()) {
            const PillButton prominent{true, std::nullopt, true, PillButton::PressTreatment::darken};
            const PillButton plain{false, std::nullopt, true, PillButton::PressTreatment::darken};
            View footer = HStack({Text(confirmation(row.note.video.has_value(), props.inAIFolder))
                                      .font(weighted(TypeScale::rowBody, FontWeight::medium))
                                      .foregroundColor(Ink::blocking)
                                      .lineLimit(1)
                                      .layoutPriority(1),
                                  Spacer(4),
                                  Button([armed, onDelete = props.onDelete, id] {
                                      // Disarming comes first, so a row that is still there after
                                      // the callback is back on its open face.
                                      armed.set(false);
                                      if (onDelete) onDelete(id);
                                  }, Text("Delete"), prominent),
                                  Button([armed] { armed.set(false); }, Text("Cancel"), plain)},
                                 VerticalAlignment::center, 6);
            return content(footer)
                .background(LibraryCardSurface{LibraryCardSurface::Emphasis::armed(), false})
                .opacity(armedShown)
                .onHover([hovering, armed](bool inside) {
                    hovering.set(inside);
                    // Leaving the card cancels the question. Armed through an accessibility action
                    // with the pointer elsewhere, it stays until a button is used or the pointer
                    // enters and leaves.
                    if (!inside) armed.set(false);
                })
                .contextMenu(menu)
                .id("armed");
        }

        // The facts under the preview.
        std::vector<View> facts;
        // The badge carries the duration for screen notes, which is why the plain duration text
        // below skips that origin.
        if (row.origin == NoteOrigin::screen) facts.push_back(LibraryVideoBadge{row.duration.value_or("")});
        if (!row.waveform.empty())
            facts.push_back(View(Waveform{std::vector<float>(row.waveform.begin(), row.waveform.end()), Waveform::Style::still,
                                          Ink::lilac.opacity(0.8)})
                                .frame(62, std::nullopt)
                                .accessibilityHidden());
        if (row.origin != NoteOrigin::screen && row.duration && !row.duration->empty())
            facts.push_back(Text(*row.duration).font(TypeScale::caption.withMonospacedDigits()).foregroundColor(Ink::tertiary).fixedSize());
        if (props.labellingStage) {
            std::string label = *props.labellingStage;
            // The cast matters because tolower is undefined for negative char values, which bytes
            // outside ASCII can be.
            for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            facts.push_back(LibraryChipView{{LibraryChip::Kind::progress, label}});
        }
        // With an empty preview the preview line already says that there is no transcript, so the
        // chip would repeat it.
        if (row.note.quality == "pending" && !row.preview.empty())
            facts.push_back(LibraryChipView{{LibraryChip::Kind::pending, "no transcript"}});
        for (const LibraryChip& chip : row.chips) facts.push_back(View(LibraryChipView{chip}).id(chip.text));
        facts.push_back(Spacer(24));
        // The fixed height of 16 keeps the footer equally tall whether or not there are facts to
        // show.
        View footer = HStack(std::move(facts), VerticalAlignment::center, 6).frame(std::nullopt, 16).padding(EdgeInsets{2, 0, 0, 0});

        const bool selected = props.selected;
        // The hover look eases in and out with the trash button: between the two ends the
        // resting and the hover surfaces cross-fade at the eased share (both looks are
        // translucent, so laying one fully under the other would overshoot).
        ButtonStyle chrome = [selected, hot](const ButtonConfiguration& configuration, ViewContext&) {
            const bool pressed = configuration.isPressed, focused = configuration.isFocused;
            return configuration.label.background(hoverEase("NoteRowSurface", hot, [pressed, selected, focused](double hoverShown) {
                using Emphasis = LibraryCardSurface::Emphasis;
                // Pressed outranks selected, and both outrank hover, so the ease shows just on a
                // row that is neither. At a share of 0.25 the resting surface is drawn at 0.75 and
                // the hover surface at 0.25; at either end a single surface is enough.
                if (pressed || selected || hoverShown <= 0 || hoverShown >= 1) {
                    const Emphasis emphasis = pressed ? Emphasis::pressed() : selected ? Emphasis::selected() : hoverShown >= 1 ? Emphasis::hover() : Emphasis::rest();
                    return View(LibraryCardSurface{emphasis, focused});
                }
                return ZStack({View(LibraryCardSurface{Emphasis::rest(), focused}).opacity(1 - hoverShown),
                               View(LibraryCardSurface{Emphasis::hover(), focused}).opacity(hoverShown)});
            }));
        };
        const auto onSet = props.onSetInAIFolder;
        const bool in = props.inAIFolder;
        // The named actions sit on the label, which the button's one element speaks for.
        View label = content(footer)
                         .accessibilityAction("Delete", arm)
                         .accessibilityAction(library::texts::showInFileManager, menu[1].action)
                         .accessibilityAction("Open folder", menu[2].action)
                         .accessibilityAction("Ask AI", [onAskAI = props.onAskAI, id] { if (onAskAI) onAskAI(id); })
                         .accessibilityAction(in ? "Remove from AI folder" : "Add to AI folder", [onSet, id, in] { if (onSet) onSet(id, !in); });
        // The card surface draws the row's focus ring.
        View open = Button([onOpen = props.onOpen, id] { if (onOpen) onOpen(id); }, label, chrome)
                        .accessibilityLabel(row.accessibilityLabel + (in ? ", in the AI folder" : ""))
                        .accessibilityHint("Opens the note")
                        .accessibilityIdentifier(identifier(id))
                        .focusEffectDisabled();
        // While hot, the button works even at the start of its fade. Once the pointer has left, a
        // look-alike with no action, closed to clicks and hidden from accessibility, fades out in
        // its place; at 0 an empty view remains.
        View trash = hoverEase("NoteRowTrash", hot, [hot, arm, title = row.title](double trashShown) {
            View button;
            if (hot) button = View(GlyphButton{"trash", "Delete this recording", arm}).accessibilityLabel("Delete " + title).padding(8);
            else if (trashShown > 0) button = View(GlyphButton{"trash", "Delete this recording", {}}).padding(8).allowsHitTesting(false).accessibilityHidden();
            return button.opacity(trashShown);
        });
        // The trash lies over the opening button, not inside its label, so it keeps its own
        // action. Hover is tracked outside the overlay, so moving onto the trash still counts as
        // being in the row.
        return open.opacity(1 - armedShown)
            .overlay(trash, Alignment::bottomTrailing())
            .onHover([hovering](bool inside) { hovering.set(inside); })
            .contextMenu(menu)
            .id("open");
    });
}

}  // namespace quillbay
