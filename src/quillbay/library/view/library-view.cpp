/*
 * Draws the library window from the model and turns presses back into model calls, after which the
 * observed model brings a rebuild. The outer component eases toast changes; the inner one builds
 * the notes list, the run log or the open note and lays the toast over it. Handlers hold the model
 * by raw pointer, so it has to outlive these views. Facts needed only from one build to the next,
 * such as whether the list was already showing, sit in shared records that are changed in place
 * instead of through a state's set. Those records are compared before they are overwritten, and
 * that order matters throughout.
 */
#include "quillbay/library/view/library-view.hpp"

#include <limits>
#include <memory>

#include "platform/ui/announcer.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/row-stack.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/library/view/blocker-card.hpp"
#include "quillbay/library/view/library-notices.hpp"
#include "quillbay/library/view/library-view-choices.hpp"
#include "quillbay/library/view/note-row.hpp"
#include "quillbay/note/view/library-chips.hpp"
#include "quillbay/note/view/note-detail-view.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/library/model/library-texts.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay {

using namespace platform::ui;
using Content = LibraryViewChoices::Content;

namespace {

// a drawn over the way to b: t 0 is a, 1 is b.
Color blended(Color a, Color b, double t) {
    // Each channel moves in a straight line, alpha included: from red 0.2 to red 0.6, t 0.5 gives
    // 0.4. t is not clamped, so callers keep it within 0 to 1.
    return Color::srgb(a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t,
                       a.alpha + (b.alpha - a.alpha) * t);
}

// Works on its own copy, so the shared font of the type scale keeps its weight.
Font weighted(Font font, FontWeight weight) {
    font.weight = weight;
    return font;
}

// A pill of the kit; while a store action runs, one that would start another is disabled
// (the model would refuse it with a toast anyway).
View pill(View label, PillButton style, std::function<void()> action, bool disabled = false) {
    return Button(std::move(action), std::move(label), style).disabled(disabled);
}

// The fixed height of 16 gives pills the same height whatever symbol they carry. Without a colour
// of its own the glyph takes the one around it, and it is hidden from accessibility because the
// title already says what the pill does.
View labelWithSymbol(const std::string& title, const std::string& symbol, std::optional<Color> symbolColour = std::nullopt) {
    View glyph = SymbolImage(symbol);
    if (symbolColour) glyph = glyph.foregroundColor(*symbolColour);
    return HStack({glyph.accessibilityHidden(), Text(title)}, VerticalAlignment::center, 4).frame(std::nullopt, 16);
}

// The defaulted comparison looks at the model and the effects by pointer: a second effects object
// with the same contents counts as a change, while a change inside the model does not and has to
// arrive through observation.
struct NoteScreenProps {
    Library* library = nullptr;
    std::filesystem::path storeRoot;
    std::shared_ptr<const NoteDetail::Effects> effects;
    bool operator==(const NoteScreenProps&) const = default;
};

// The open note; without its row (none open, or gone after a deletion) the screen goes
// back to the notes list the moment it shows. One detail serves every note opened while
// the screen stays up: another note reaches it as new inputs.
View noteScreen(Library& library, const std::filesystem::path& storeRoot, std::shared_ptr<const NoteDetail::Effects> effects) {
    Library* model = &library;
    // The row is tested here and again inside the component, because the component can be rebuilt
    // by the model's change alone, without this function running first. Closing waits until the
    // view shows, so the model is not changed in the middle of a build.
    if (!library.openRow()) return ZStack({ColorFill(Color::clear()), WhenShown("no open note", [model] { model->closeNote(); })});
    return Component<NoteScreenProps>("LibraryNoteScreen", NoteScreenProps{model, storeRoot, std::move(effects)},
                                      [](const NoteScreenProps& props, ViewContext& context) {
        Library& library = *props.library;
        context.observe(library);
        Library* model = props.library;
        const auto row = library.openRow();
        if (!row) return View();  // gone; the frame sends the model back at its next update
        const std::string id = row->note.id;
        NoteDetail::Inputs inputs;
        // The inputs take the row by value, so the detail keeps what it was given until the next
        // build hands it a newer one.
        inputs.row = *row;
        inputs.player = &library.player();
        inputs.labeller = &library.labeller();
        inputs.onBack = [model] { model->closeNote(); };
        inputs.onDelete = [model](const std::string& note) { model->start(QuillCLI::Delete{{note}}, true); };
        inputs.onRetitle = [model](const std::string& note, const std::string& title) { model->retitle(note, title); };
        inputs.onAskAI = [model](const std::string& note) { model->askAI(note); };
        inputs.onSetInAIFolder = [model](const std::string& note, bool included) { model->setInAIFolder(note, included); };
        // Membership and a change in progress are looked up afresh on each build, which is how the
        // detail learns that an earlier request to the model has taken effect.
        inputs.inAIFolder = library.aiFolderMembers().count(id) > 0;
        inputs.aiFolderChanging = library.aiFolderChanging().count(id) > 0;
        // The state holds a box and the box holds the detail, so the detail can be put in on the
        // first build without setting the state. Later builds find the box filled and pass new
        // inputs only; the store root and the effects are read once, when the detail is made.
        const auto detail = context.state("detail", std::make_shared<std::shared_ptr<NoteDetail>>()).get();
        if (!*detail)
            *detail = std::make_shared<NoteDetail>(std::move(inputs), props.storeRoot,
                                                   props.effects ? *props.effects : NoteDetail::Effects::live());
        else
            (*detail)->setInputs(std::move(inputs));
        // The view gets a bare pointer; the box kept in the state is what owns the detail and
        // keeps it alive while the screen is up.
        return View(NoteDetailView{detail->get()});
    });
}

struct SearchSurfaceProps {
    Color ground;
    double activeness = 0;  // 0 resting, 1 active
    bool operator==(const SearchSurfaceProps&) const = default;
};

// The search field's surface, its edge lighter under the pointer: a component of its own, so
// that the pointer crossing the field redraws the field, not the screen around it.
View searchSurface(Color ground, double activeness) {
    return Component<SearchSurfaceProps>("SearchSurface", {ground, activeness}, [](const SearchSurfaceProps& props, ViewContext& context) {
        const auto hovering = context.state("hovering", false);
        const Shape field = Shape::roundedRectangle(8);
        // The pointer matters less the more active the field is: at activeness 0 the edge is faint
        // or ghost by hover, and at 1 it is the lilac either way, since the blend has then reached
        // its second colour.
        const Color edge = blended(hovering.get() ? Ink::faint : Ink::ghost, Ink::lilac.opacity(0.6), props.activeness);
        return ZStack({Fill(field, props.ground), StrokeBorder(field, edge, 1)})
            .contentShape(field)
            .onHover([hovering](bool inside) { hovering.set(inside); });
    });
}

// The notes area's memory between builds. The flag is raised when the list is built and dropped
// when another content or screen takes its place; the serial goes up by one for each scroll asked,
// so no two requests carry the same number.
struct ListShowing {
    bool shown = false;
    unsigned long serial = 0;
};

struct LogScreenProps {
    Library* library = nullptr;
    std::shared_ptr<Pasteboard> pasteboard;
};

// Which newest line the log last followed to, and the count of follows asked.
struct LogFollow {
    bool shown = false;
    std::optional<platform::Uuid> newest;
    unsigned long serial = 0;
};

// The run log screen: what ran, how it stands or ended, its lines as they come (followed
// to the newest once the screen is up, never scrolled when it first shows) and Stop.
View logScreen(Library* model, std::shared_ptr<Pasteboard> pasteboard) {
    // Observing the model rebuilds this screen as lines arrive and when the run ends. The run is
    // read by reference for this build only; the handlers keep the model pointer and ask it again
    // when pressed.
    return Component<LogScreenProps>("LibraryLogScreen", LogScreenProps{model, std::move(pasteboard)},
                                     [](const LogScreenProps& props, ViewContext& context) {
        Library& library = *props.library;
        context.observe(library);
        Library* model = props.library;
        const Library::RunState& run = library.run();
        const auto look = LibraryViewChoices::logLook(run);
        const PillButton plain{false, std::nullopt, true, PillButton::PressTreatment::darken};

        View back = HStack({pill(labelWithSymbol("Library", "chevron.left"), plain, [model] { model->setScreen(Library::Screen::notes); })
                                .help("Back to the library")
                                .accessibilityLabel("Back to the library"),
                            Spacer(4)},
                           VerticalAlignment::center, 6);
        // The spinner gives way to an empty view once the run has ended, leaving the status text
        // alone in the row.
        View status = HStack({run.running ? View(LibrarySpinner{Ink::tertiary, 8}) : View(),
                              Text(look.status).font(TypeScale::caption).foregroundColor(look.statusColour)},
                             VerticalAlignment::center, 4);
        View header = HStack({View(LibraryPlate::symbol(look.symbol, look.tint, LibraryPlate::Style::solid, 32)).font(TypeScale::titleGlyph),
                              VStack({Text(look.title).font(TypeScale::title).foregroundColor(Ink::primary).lineLimit(1), status},
                                     HorizontalAlignment::leading, 1)
                                  .accessibilityElement(AccessibilityChildren::combine)
                                  .accessibilityAddTraits(AccessibilityTrait::heading),
                              Spacer(0)},
                             VerticalAlignment::center, 10);

        // A new newest line since the last rebuild follows the log to its end; the lines
        // present when the screen comes up do not.
        const auto follow = context.state("follow", std::make_shared<LogFollow>()).get();
        // An empty log has no newest line, and the test comes first because back() on an empty
        // list is undefined.
        const std::optional<platform::Uuid> newest = run.lines.empty() ? std::nullopt : std::optional(run.lines.back().id);
        // Compared before the record is overwritten below. Opening on line A leaves the serial at
        // 0; when B arrives it becomes 1, and a rebuild with B still newest leaves it at 1.
        // Several lines arriving between two builds count as one follow, and a log emptied
        // meanwhile asks for none.
        if (follow->shown && newest && newest != follow->newest) ++follow->serial;
        follow->shown = true;
        follow->newest = newest;

        std::vector<View> rows;
        rows.reserve(run.lines.size() + 1);
        for (const Library::LogLine& line : run.lines) {
            const Color ink = line.stream == Library::LogLine::Stream::stdout   ? Ink::secondary
                              : line.stream == Library::LogLine::Stream::stderr ? Ink::degraded
                                                                                : Ink::tertiary;
            // An empty line is drawn as one space, so it still takes up a line's height. The
            // line's own id names its row, so rows keep their identity as others are added after
            // them.
            rows.push_back(SelectableText(line.text.empty() ? " " : line.text, props.pasteboard)
                               .font(TypeScale::mono)
                               .foregroundColor(ink)
                               .fixedSize(false, true)
                               .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                               .id(line.id.text()));
        }
        // A clear strip one point high that the scroll request below names as its target; it has
        // to stay the last row, or following would stop short of the end.
        rows.push_back(ColorFill(Color::clear()).frame(std::nullopt, 1).id("bottom"));
        // The inner padding of 10 keeps the text off the card's edge, while the outer negative
        // padding lets the card reach 8 points past the column on both sides.
        View log = RowStack(1, std::move(rows),
                            ScrollRequest{"bottom", ScrollRequest::Placement::bottom, follow->serial, Animation::easeOut(0.12)})
                       .padding(10)
                       .background(LibraryCardSurface{LibraryCardSurface::Emphasis::rest(), false})
                       .padding(EdgeInsets{0, -8, 0, -8});

        // The log takes whatever height is left over, which pushes Stop to the bottom while a run
        // goes on and gives its place to the log afterwards.
        std::vector<View> column{back, header, log.frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))};
        if (run.running)
            column.push_back(HStack({Spacer(0), pill(labelWithSymbol("Stop", "stop.fill"), plain, [model] { model->cancel(); })}));
        return VStack(std::move(column), HorizontalAlignment::leading, 12);
    });
}

}  // namespace

// With the probe on, each construction is counted, which shows how often the surroundings make
// this view again.
LibraryView::LibraryView(Library* model, std::function<void()> wantsTyping) : library(model), onWantsTyping(std::move(wantsTyping)) {
    if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::libraryInit);
}

// Two components are nested so that the animation is set around the screens from outside. Both
// take the whole view as their props and both observe the model: the outer one needs the toast,
// the inner one nearly everything else.
View LibraryView::body() const {
    return Component<LibraryView>("LibraryView", *this, [](const LibraryView& view, ViewContext& context) {
        Library& library = *view.library;
        context.observe(library);
        View screens = Component<LibraryView>("LibraryScreens", view, [](const LibraryView& view, ViewContext& context) {
            // Without the probe no clock is read. With it, the recorded span covers building the
            // view values in screens(), not their layout or drawing.
            if (!PerfProbe::enabled()) return view.screens(context);
            const double start = PerfProbe::mediaTime();
            View screens = view.screens(context);
            PerfProbe::record(PerfProbe::Counter::libraryBody, start, PerfProbe::mediaTime());
            return screens;
        });
        // Every change of the toast eases out over 0.16 s, and so does whatever else the same
        // update changes.
        const bool still = context.environment(offscreenRender) || context.environment(StandardEnvironment::reduceMotion);
        // With no animation given, an offscreen render and a user who asked for less motion both
        // get the change at once.
        return screens.animation(still ? std::nullopt : std::optional(Animation::easeOut(0.16)), library.toast());
    });
}

View LibraryView::screens(ViewContext& context) const {
    const LibraryView& view = *this;
    Library& library = *view.library;
    context.observe(library);
    // The rows show the stage of a labelling under way, and that lives in the labeller, so
    // observing the library alone would leave them stale.
    context.observe(library.labeller());
    const bool offscreen = context.environment(offscreenRender);
    const std::filesystem::path root = view.storeRoot;
    const bool running = library.run().running;
    // A view given no opener of its own uses the system's web opener. The chosen function is
    // copied into the Allow button, because a press comes long after this call has returned.
    const auto openAddress = view.openAddress ? view.openAddress : [](const std::string& a) { return openWebAddress(a); };
    Library* model = &library;

    // Whether the list is on screen, and the count of scrolls back asked.
    const auto listShown = context.state("listShown", std::make_shared<ListShowing>()).get();
    // Captures by reference, which holds because it is called further down within this same call.
    // The press handlers made inside run later, so they capture the model pointer and their
    // strings by value instead.
    const auto notesScreen = [&]() -> View {
        // Header.
        View plate = View(LibraryPlate::symbol("books.vertical.fill", Ink::lilac, LibraryPlate::Style::solid, 32)).font(TypeScale::titleGlyph);
        // The count line is cut in the middle because it can also be the store's path, whose start
        // and end tell more than its centre. Digits of equal width keep it from shifting as the
        // count changes.
        View titleBlock = VStack({Text("Library").font(TypeScale::title).foregroundColor(Ink::primary).fixedSize(),
                                  Text(LibraryViewChoices::countLine(library, root))
                                      .font(TypeScale::caption.withMonospacedDigits())
                                      .foregroundColor(Ink::tertiary)
                                      .lineLimit(1)
                                      .truncationMode(TruncationMode::middle)},
                                 HorizontalAlignment::leading, 1)
                              .accessibilityElement(AccessibilityChildren::combine)
                              .accessibilityAddTraits(AccessibilityTrait::heading);
        const std::string opensText = library::texts::opensPrefix + root.string() + library::texts::opensSuffix;
        View openFolder = pill(labelWithSymbol("Open folder", "folder"), PillButton{false, Ink::lilac, false, PillButton::PressTreatment::darken},
                               [model] { model->openStoreFolder(); })
                              .help(opensText)
                              .accessibilityLabel("Open folder")
                              .accessibilityHint(opensText);
        View header = HStack({plate, titleBlock, Spacer(4), openFolder,
                              LibraryGlyphButton{"arrow.clockwise", "Refresh the library", std::nullopt, [model] { model->refresh(); }}},
                             VerticalAlignment::center, 10);

        // Search field. It looks active while it has the keyboard; it never takes the focus
        // itself, and leaves Escape to the panel.
        const auto searchFocused = context.state("searchFocused", false);
        const bool active = searchFocused.get();
        const bool searching = library.isSearching();
        // Empty until the first build has stored a value, so a field that starts out active is
        // drawn so at once. After that the motion is given just for a build in which the value
        // differs from the stored one: false to true eases over 0.12 s, true to true does not. The
        // comparison has to come before the store.
        const auto activeBefore = context.state("searchWasActive", std::make_shared<std::optional<bool>>());
        // Only a change of the active look eases; the hover edge follows the pointer at once.
        const bool activeChanged = activeBefore.get()->has_value() && **activeBefore.get() != active && !offscreen;
        *activeBefore.get() = active;
        const std::optional<Animation> activeMotion = activeChanged ? std::optional(Animation::easeOut(0.12)) : std::nullopt;
        std::vector<View> searchItems{SymbolImage("magnifyingglass")
                                          .font(weighted(TypeScale::glyph, FontWeight::semibold))
                                          .foregroundColor(context.animatedColor("searchGlyph", active ? Ink::lilac : Ink::tertiary, activeMotion))
                                          .accessibilityHidden()};
        // An offscreen render draws a plain text in the field's place: the query, or the prompt in
        // the paler ink when there is none. It carries the same accessibility label as the real
        // field, and the query as its value.
        if (offscreen) {
            searchItems.push_back(Text(library.query().empty() ? "Search titles, summaries, topics, people" : library.query())
                                      .font(TypeScale::body)
                                      .foregroundColor(library.query().empty() ? Ink::tertiary : Ink::primary)
                                      .lineLimit(1)
                                      .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                                      .accessibilityLabel("Search notes")
                                      .accessibilityValue(library.query())
                                      // Drawn still, it takes the focus as the field would.
                                      .focusable([searchFocused](bool on) { searchFocused.set(on); })
                                      .focusEffectDisabled());
        } else {
            TextFieldOptions options;
            options.onFocusChange = [searchFocused](bool on) { searchFocused.set(on); };
            options.accessibilityLabel = "Search notes";
            // The model owns the text: the field shows the query it is given and sends each edit
            // to the model, whose change brings the rebuild. Nothing is kept here that could drift
            // from it.
            searchItems.push_back(TextField("Search titles, summaries, topics, people", library.query(),
                                            [model](std::string text) { model->setQuery(std::move(text)); }, std::move(options))
                                      .font(TypeScale::body)
                                      .foregroundColor(Ink::primary));
        }
        // Follows isSearching rather than the query being non-empty, so a query of blanks alone
        // brings no clear button.
        if (searching) {
            // Returns the label untouched, so the cross appears without a pill around it.
            ButtonStyle bare = [](const ButtonConfiguration& configuration, ViewContext&) { return configuration.label; };
            searchItems.push_back(Button([model] { model->setQuery(""); },
                                         SymbolImage("xmark.circle.fill")
                                             .font(TypeScale::glyph)
                                             .foregroundColor(Ink::tertiary)
                                             .frame(16, 16)
                                             .contentShape(Shape::rectangle()),
                                         bare)
                                      .help("Clear the search")
                                      .accessibilityLabel("Clear the search"));
        }
        const Shape field = Shape::roundedRectangle(8);
        // Sent as a number rather than a finished colour, because the surface knows about the
        // hover and has to mix the edge itself.
        const double activeness = context.animated("searchActive", active ? 1 : 0, activeMotion);
        const Color ground = context.animatedColor("searchGround", active ? Ink::lilac.opacity(0.08) : Ink::card, activeMotion);
        // The order of these modifiers counts. The surface is drawn behind the inner padding, and
        // the shape set before the tap makes the whole rounded field answer, not just its text.
        // The outer padding then widens it by 8 on each side, so the glyph sits 10 - 8 = 2 points
        // inside the column's edge.
        View search = HStack(std::move(searchItems), VerticalAlignment::center, 8)
                          .frame(std::nullopt, 30)
                          .padding(EdgeInsets{0, 10, 0, 10})
                          .background(searchSurface(ground, activeness))
                          .contentShape(field)
                          .onTapGesture([wants = view.onWantsTyping] { if (wants) wants(); })
                          .padding(EdgeInsets{0, -8, 0, -8});

        // The Voice Memos buttons.
        const auto importButton = [&] {
            // Made on demand, since the empty state and the footer both use it. It is disabled
            // while a run is going on.
            return pill(labelWithSymbol("Import Voice Memos", "waveform", Ink::coral), PillButton{false, std::nullopt, true, PillButton::PressTreatment::darken},
                        [model] { model->start(QuillCLI::IngestVoiceMemos{}, false); }, running)
                .help("Transcribes recordings from Apple's Voice Memos app")
                .accessibilityHint("Transcribes recordings from Apple's Voice Memos app");
        };
        const auto allowButton = [&] {
            // Looked up at each build and copied into the handler, so a press opens the link that
            // belonged to the document shown at that moment.
            const std::string link = LibraryViewChoices::allowLink(library.document());
            return pill(HStack({Text("Allow"), SymbolImage("arrow.up.right").font(TypeScale::microGlyph).accessibilityHidden()},
                               VerticalAlignment::center, 4)
                            .frame(std::nullopt, 16),
                        PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken}, [openAddress, link] { openAddress(link); })
                .help("Open Full Disk Access in System Settings, then reopen Quillbay")
                .accessibilityLabel("Allow Full Disk Access in System Settings, then reopen Quillbay");
        };
        // With no document the value is one that matches neither "ok" nor "denied", so nothing is
        // offered before the store has been read.
        const std::string access = library.document() ? library.document()->voiceMemos.access : "missing";
        // The Voice Memos offer below the empty state's texts: import when access is there, Allow
        // when it is denied, and an empty view for anything else.
        const auto offer = [&]() -> View {
            if (access == "ok")
                return VStack({Text("Have recordings in Voice Memos?").font(TypeScale::caption).foregroundColor(Ink::tertiary), importButton()},
                              HorizontalAlignment::center, 6)
                    .padding(EdgeInsets{4, 0, 0, 0});
            if (access == "denied")
                return VStack({Text("Voice Memos needs Full Disk Access before its recordings can be imported.")
                                   .font(TypeScale::caption)
                                   .foregroundColor(Ink::tertiary)
                                   .multilineTextAlignment(TextAlignment::center)
                                   .fixedSize(false, true),
                               allowButton()},
                              HorizontalAlignment::center, 6)
                    .padding(EdgeInsets{4, 0, 0, 0});
            return View();
        };

        // The notes area.
        const auto symbolPlate = [](const std::string& symbol, Color tint) {
            return View(LibraryPlate::symbol(symbol, tint, LibraryPlate::Style::solid, 44)).font(weighted(TypeScale::emblem, FontWeight::regular));
        };
        const PillButton filled{false, std::nullopt, true, PillButton::PressTreatment::darken};
        View notes;
        const Content content = LibraryViewChoices::content(library);
        // Whatever replaces the list ends its showing. A search that finds nothing, once cleared,
        // therefore counts as the list coming back and scrolls to the last opened row again.
        if (content != Content::list) listShown->shown = false;
        switch (content) {
        case Content::loadError:
            // The error's own text goes in as the detail line under a general message. Both ways
            // out stay usable during a run, as neither button is disabled by one.
            notes = LibraryEmptyState{Ink::honey, "Couldn't read your notes",
                                      "Something went wrong reading the store. Try again, or open the folder to look at it.",
                                      library.loadError(), symbolPlate("exclamationmark.triangle.fill", Ink::honey),
                                      HStack({pill(Text("Try again"), PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken},
                                                   [model] { model->refresh(); }),
                                              pill(Text("Open folder"), filled, [model] { model->openStoreFolder(); })},
                                             VerticalAlignment::center, 6)};
            break;
        case Content::loading:
            notes = LibraryEmptyState{Ink::lilac, "Reading your notes…", "Just a moment.", std::nullopt,
                                      LibraryPlate{Ink::lilac, LibraryPlate::Style::washed, 44, LibrarySpinner{Ink::lilac, 18}}, View()};
            break;
        case Content::noMatches:
            notes = LibraryEmptyState{Ink::lilac, LibraryViewChoices::noMatchesTitle(library.query()),
                                      "Search looks at titles, summaries, topics and people — not the words inside a note.", std::nullopt,
                                      symbolPlate("magnifyingglass", Ink::lilac), pill(Text("Clear search"), filled, [model] { model->setQuery(""); })};
            break;
        case Content::noNotes: {
            const auto copy = LibraryViewChoices::noNotes(library, root);
            notes = LibraryEmptyState{Ink::lilac, copy.title, copy.message, std::nullopt, symbolPlate(copy.symbol, Ink::lilac), offer()};
            break;
        }
        case Content::list: {
            const auto& labelling = library.labeller().running();
            std::vector<View> rows;
            bool first = true;
            // The headers' ids get a prefix to keep them apart from the note ids, which are used
            // bare because the scroll request looks rows up by them. The first header has no gap
            // above it; each later one adds 8 points.
            for (const LibrarySection& section : library.sections()) {
                rows.push_back(View(LibrarySectionHeader{section.title, static_cast<std::int64_t>(section.rows.size())})
                                   .padding(EdgeInsets{first ? 0.0 : 8.0, 0, 0, 0})
                                   .id("section " + section.id));
                first = false;
                for (const LibraryRowModel& row : section.rows) {
                    const std::string id = row.note.id;
                    NoteRow noteRow;
                    noteRow.row = row;
                    // Marks the note opened last, so it still stands out after the user has come
                    // back from it.
                    noteRow.selected = library.lastOpenedNoteID() == id;
                    noteRow.inAIFolder = library.aiFolderMembers().count(id) > 0;
                    // The stage goes to the one row whose note is being labelled; the others leave
                    // it unset.
                    if (labelling && labelling->note == id) noteRow.labellingStage = std::string(stageText(labelling->stage));
                    noteRow.storeRoot = root;
                    // The open note is set before the screen changes. The other way round, the
                    // note screen could come up without a row and close itself at once.
                    noteRow.onOpen = [model](const std::string& note) {
                        model->setOpenNoteID(note);
                        model->setLastOpenedNoteID(note);
                        if (model->screen() != Library::Screen::note) model->setScreen(Library::Screen::note);
                    };
                    noteRow.onDelete = [model](const std::string& note) { model->start(QuillCLI::Delete{{note}}, true); };
                    noteRow.onAskAI = [model](const std::string& note) { model->askAI(note); };
                    noteRow.onSetInAIFolder = [model](const std::string& note, bool on) { model->setInAIFolder(note, on); };
                    rows.push_back(View(noteRow).id(id));
                }
            }
            if (const auto line = LibraryViewChoices::truncationLine(library))
                rows.push_back(Text(*line)
                                   .font(TypeScale::micro)
                                   .foregroundColor(Ink::tertiary)
                                   .padding(EdgeInsets{6, 0, 6, 0})
                                   .frame(FrameSpec().maxWidth(infinity))
                                   .id("truncation"));
            // Each time the list comes on screen, the row the user came back from goes to the
            // middle, once.
            const auto& last = library.lastOpenedNoteID();
            unsigned long scrollSerial = 0;  // none: the list stays where it is
            // std::exchange returns the old flag and raises it in one step, so this block runs on
            // the first build of a showing and not on later ones. Coming back from a note gives
            // serial 1, the next rebuild 0, and coming back a second time 2.
            if (!std::exchange(listShown->shown, true)) {
                if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::libraryListAppear);
                // A last opened note that is gone, or that the search has filtered out, asks for
                // no scroll. The flag is already raised by then, so the note turning up later in
                // the same showing doesn't move the list either.
                if (!offscreen && last &&
                    std::any_of(library.matches().begin(), library.matches().end(), [&](const NoteSummary& note) { return note.id == *last; }))
                    scrollSerial = ++listShown->serial;
            }
            // The empty target stands for no last note and goes with serial 0, which asks for
            // nothing.
            notes = RowStack(8, std::move(rows), ScrollRequest{last.value_or(""), ScrollRequest::Placement::center, scrollSerial, std::nullopt})
                        .padding(EdgeInsets{0, -8, 0, -8});
            break;
        }
        }

        std::vector<View> screen{header, search};
        // What keeps the store from working shows where its notes are, not only in Settings;
        // a store still to be made is what the empty state below already explains.
        if (!library.loadError() && library.document() && library.document()->store.exists)
            if (View cards = BlockerCards(library); !cards.isEmpty()) screen.push_back(cards);
        // The banner needs a document read without error and at least one recording waiting. Its
        // button starts a run, so it is disabled while another one is going on.
        if (library.inboxWaiting() >= 1 && library.document() && !library.loadError()) {
            const std::string inbox = (root / "inbox").string();
            screen.push_back(View(LibraryBanner{"tray.and.arrow.down.fill", Ink::honey, LibraryViewChoices::inboxTitle(library.inboxWaiting()),
                                                "Audio in your inbox that hasn't become a note yet.",
                                                pill(Text("File now"), PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken},
                                                     [model] { model->start(QuillCLI::IngestRecordings{}, false); }, running)
                                                    .help("Transcribe the audio waiting in " + inbox)
                                                    .accessibilityHint("Turns the waiting audio into notes")})
                                 .padding(EdgeInsets{0, -8, 0, -8}));
        }
        // Taking the remaining height holds the footer at the bottom of the window even when the
        // list is short; the alignment keeps a short list at the top.
        screen.push_back(notes.frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top())));
        // The footer and the empty state's offer can't show together: the footer needs matches or
        // a search, and the offer appears when there are neither.
        if (LibraryViewChoices::showsFooter(library)) {
            // The footer shows for "ok" and "denied" alone, so the other branch is the case with
            // access. Its caption is hidden from accessibility because the button's hint reads the
            // same words.
            if (access == "denied")
                screen.push_back(HStack({SymbolImage("lock.fill").font(TypeScale::glyph).foregroundColor(Ink::honey).frame(14, std::nullopt).accessibilityHidden(),
                                         VStack({Text("Voice Memos needs Full Disk Access")
                                                     .font(weighted(TypeScale::rowBody, FontWeight::medium))
                                                     .foregroundColor(Ink::primary)
                                                     .lineLimit(1),
                                                 Text("Allow it, then reopen Quillbay to import your recordings.")
                                                     .font(TypeScale::caption)
                                                     .foregroundColor(Ink::tertiary)
                                                     .lineLimit(1)},
                                                HorizontalAlignment::leading, 1)
                                             .accessibilityElement(AccessibilityChildren::combine),
                                         Spacer(4), allowButton()},
                                        VerticalAlignment::center, 8));
            else
                screen.push_back(HStack({importButton(),
                                         Text("Transcribes recordings from Apple's Voice Memos app")
                                             .font(TypeScale::caption)
                                             .foregroundColor(Ink::tertiary)
                                             .lineLimit(1)
                                             .accessibilityHidden(),
                                         Spacer(0)},
                                        VerticalAlignment::center, 8));
        }
        return VStack(std::move(screen), HorizontalAlignment::leading, 12);
    };

    // The screen the model shows; no motion between them.
    View shown;
    // Opening a note or the log ends the list's showing, which is what lets the return to it
    // scroll to the note last opened.
    if (library.screen() != Library::Screen::notes) listShown->shown = false;
    // Just the screen being shown is built, so the state and work of the notes list are not
    // touched while the log or a note is up.
    switch (library.screen()) {
    case Library::Screen::notes: shown = notesScreen(); break;
    case Library::Screen::log: shown = logScreen(model, view.pasteboard); break;
    case Library::Screen::note: shown = noteScreen(library, root, view.noteEffects); break;
    }

    // The toast over everything, taking no clicks; each new one is read out.
    // One already up when the view comes on screen is not; clearing says nothing.
    const auto seenToast = context.state("seenToast", std::make_shared<std::optional<std::string>>());
    View toastShown;
    // An offscreen render still draws the toast but has nothing read out.
    if (!offscreen) {
        const std::string text = library.toast() ? library.toast()->text : std::string();
        // The text is part of the key, so a changed toast counts as newly shown. Say the view
        // comes up with "Saved": nothing has been seen yet, so it is stored in silence. Clearing
        // stores an empty text, and a second "Saved" then differs from it and is announced.
        toastShown = WhenShown("toast " + text, [seen = seenToast.get(), text] {
            if (seen->has_value() && !text.empty() && **seen != text) platform::ui::Announcer::shared().announce(text);
            *seen = text;
        });
    }
    // It rises 6 points as it fades in and sinks as it fades out (0.16 s, ease-out); the
    // last one stays drawn while it leaves.
    const auto lastToast = context.state("lastToast", std::make_shared<std::optional<Library::ToastMessage>>()).get();
    // Overwritten by the next toast but not emptied when one is cleared; otherwise the text would
    // vanish before the fade had ended.
    if (library.toast()) *lastToast = library.toast();
    const std::optional<Animation> toastMotion =
        offscreen || context.environment(StandardEnvironment::reduceMotion) ? std::nullopt : std::optional(Animation::easeOut(0.16));
    // Runs from 0 to 1 and drives both the opacity and the offset, which keeps the fade and the
    // rise in step. Without motion it goes straight to its end.
    const double presence = context.animated("toastPresence", library.toast() ? 1 : 0, toastMotion);
    View toastView;
    // Once the fade has reached 0 the remembered toast is no longer built. Halfway, at 0.5, it is
    // drawn at half opacity and 6 * 0.5 = 3 points below its resting place.
    if (*lastToast && presence > 0)
        toastView = View(LibraryToast{**lastToast})
                        .padding(EdgeInsets{0, 0, 38, 0})
                        .opacity(presence)
                        .offset(0, 6 * (1 - presence))
                        .allowsHitTesting(false);
    // The screen comes first so the toast lies over it, and the bottom alignment together with the
    // toast's padding of 38 sets it just above the window's lower edge.
    return ZStack({shown, toastView, toastShown}, Alignment::bottom());
}

}  // namespace quillbay
