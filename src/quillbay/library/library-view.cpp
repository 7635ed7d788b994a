/*
 * Builds a library screen from the model: a header, a search field, an inbox banner when
 * recordings wait, a notes area and a Voice Memos footer, with a toast on top. Each pass reads the
 * model afresh and LibraryViewChoices picks the state and wording, so the view itself keeps only
 * the hover flag and the last toast seen. Clicks go back as calls on the model, whose
 * notifications lead to the next pass.
 */
#include "quillbay/library/library-view.hpp"

#include <limits>
#include <memory>

#include "platform/ui/announcer.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/library/library-cards.hpp"
#include "quillbay/library/library-chips.hpp"
#include "quillbay/library/library-notices.hpp"
#include "quillbay/library/library-view-choices.hpp"
#include "quillbay/library/note-row.hpp"
#include "quillbay/library/row-stack.hpp"

namespace quillbay {

using namespace platform::ui;
using Content = LibraryViewChoices::Content;

namespace {

// As a maximum width or height this lets a view take all the room offered.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Works on its own copy of the font, so the shared type scale stays unchanged.
Font weighted(Font font, FontWeight weight) {
    font.weight = weight;
    return font;
}

// A pill of the kit; while a store action runs, one that would start another stands dimmed
// and does nothing (the model would refuse it with a toast anyway).
View pill(View label, PillButton style, std::function<void()> action, bool disabled = false) {
    // A disabled pill gets an empty action as well as the dimming, so that the click itself does
    // nothing.
    View button = Button(disabled ? std::function<void()>() : std::move(action), std::move(label), style);
    return disabled ? button.opacity(0.45) : button;
}

View labelWithSymbol(const std::string& title, const std::string& symbol, std::optional<Color> symbolColour = std::nullopt) {
    View glyph = SymbolImage(symbol);
    if (symbolColour) glyph = glyph.foregroundColor(*symbolColour);
    // The symbol is hidden from assistive technology, leaving the title as the label that is read.
    // The fixed height of 16 matches the Allow button's label, so the pills stand equally tall
    // whatever the symbol.
    return HStack({glyph.accessibilityHidden(), Text(title)}, VerticalAlignment::center, 4).frame(std::nullopt, 16);
}

}  // namespace

View LibraryView::body() const {
    return Component<LibraryView>("LibraryView", *this, [](const LibraryView& view, ViewContext& context) {
        Library& library = *view.library;
        // Without this the body would not be built again when the document, the query or the toast
        // changes.
        context.observe(library);
        const bool offscreen = context.environment(offscreenRender);
        const auto hoveringSearch = context.state("hoveringSearch", false);
        // A copy, handed on to each note row and to the texts below.
        const std::filesystem::path root = view.storeRoot;
        const bool running = library.run().running;
        // The caller's opener goes first; the system's web address opener stands in when none was
        // given.
        const auto openAddress = view.openAddress ? view.openAddress : [](const std::string& a) { return openWebAddress(a); };
        // Button actions run after this pass has returned, so they capture this pointer by value
        // and not the local reference. The model has to outlive the buttons that hold it.
        Library* model = &library;

        // Header.
        View plate = View(LibraryPlate::symbol("books.vertical.fill", Ink::lilac, LibraryPlate::Style::solid, 32)).font(TypeScale::titleGlyph);
        // The second line is a folder path until a document is there, hence one line cut in the
        // middle, which keeps both the start of the path and its last folder readable. Title and
        // line are combined into one heading for assistive technology.
        View titleBlock = VStack({Text("Library").font(TypeScale::title).foregroundColor(Ink::primary).fixedSize(),
                                  Text(LibraryViewChoices::countLine(library, root))
                                      .font(TypeScale::caption.withMonospacedDigits())
                                      .foregroundColor(Ink::tertiary)
                                      .lineLimit(1)
                                      .truncationMode(TruncationMode::middle)},
                                 HorizontalAlignment::leading, 1)
                              .accessibilityElement(AccessibilityChildren::combine)
                              .accessibilityAddTraits(AccessibilityTrait::heading);
        // Used twice, as the tooltip and as the spoken hint, so both name the same folder.
        const std::string opensText = "Opens " + root.string() + " in Finder";
        View openFolder = pill(labelWithSymbol("Open folder", "folder"), PillButton{false, Ink::lilac, false, PillButton::PressTreatment::darken},
                               [model] { model->openStoreFolder(); })
                              .help(opensText)
                              .accessibilityLabel("Open folder")
                              .accessibilityHint(opensText);
        // The spacer takes the free width and pushes the two buttons to the trailing edge, at
        // least 4 pt from the title.
        View header = HStack({plate, titleBlock, Spacer(4), openFolder,
                              LibraryGlyphButton{"arrow.clockwise", "Refresh the library", std::nullopt, [model] { model->refresh(); }}},
                             VerticalAlignment::center, 10);

        // Search field: the query as it stands (typing comes with the view layer's text field).
        const bool active = library.posedSearchFocused();
        // A query of blanks alone does not count as searching, so it brings up no clear button.
        const bool searching = library.isSearching();
        // The placeholder and the query share one text view, told apart by colour. The spoken
        // value is the query itself, so an empty field is not announced as holding the
        // placeholder.
        std::vector<View> searchItems{
            SymbolImage("magnifyingglass")
                .font(weighted(TypeScale::glyph, FontWeight::semibold))
                .foregroundColor(active ? Ink::lilac : Ink::tertiary)
                .accessibilityHidden(),
            Text(library.query().empty() ? "Search titles, summaries, topics, people" : library.query())
                .font(TypeScale::body)
                .foregroundColor(library.query().empty() ? Ink::tertiary : Ink::primary)
                .lineLimit(1)
                .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                .accessibilityLabel("Search notes")
                .accessibilityValue(library.query())};
        if (searching) {
            // Returns the label as it is, so the clear button is drawn without a pill around it.
            ButtonStyle bare = [](const ButtonConfiguration& configuration, ViewContext&) { return configuration.label; };
            // The symbol gets a 16 by 16 rectangle as its content shape, so that clicks beside the
            // strokes of the glyph count too.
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
        // Focus wins over hovering, and hovering over the resting edge, so an active field does
        // not change its edge as the pointer passes.
        const Color edge = active ? Ink::lilac.opacity(0.6) : hoveringSearch.get() ? Ink::faint : Ink::ghost;
        // The outer padding of -8 lets the field reach 8 pt past the column on both sides. With 10
        // pt inside, its contents begin 2 pt within the column's edge, close to the line of the
        // header above. A tap only asks the owner for typing, and does nothing when no callback
        // was given.
        View search = HStack(std::move(searchItems), VerticalAlignment::center, 8)
                          .frame(std::nullopt, 30)
                          .padding(EdgeInsets{0, 10, 0, 10})
                          .background(ZStack({Fill(field, active ? Ink::lilac.opacity(0.08) : Ink::card), StrokeBorder(field, edge, 1)}))
                          .contentShape(field)
                          .onTapGesture([wants = view.onWantsTyping] { if (wants) wants(); })
                          .onHover([hoveringSearch](bool inside) { hoveringSearch.set(inside); })
                          .padding(EdgeInsets{0, -8, 0, -8});

        // The Voice Memos buttons.
        const auto importButton = [&] {
            // Dimmed while a store action runs, because an import would start another. The footer
            // and the empty state both call this lambda, so the button is the same in either
            // place.
            return pill(labelWithSymbol("Import Voice Memos", "waveform", Ink::coral), PillButton{false, std::nullopt, true, PillButton::PressTreatment::darken},
                        [model] { model->start(QuillCLI::IngestVoiceMemos{}, false); }, running)
                .help("Transcribes recordings from Apple's Voice Memos app")
                .accessibilityHint("Transcribes recordings from Apple's Voice Memos app");
        };
        const auto allowButton = [&] {
            // Taken from the document now and copied into the action, so a click does not have to
            // look at the document again.
            const std::string link = LibraryViewChoices::allowLink(library.document());
            return pill(HStack({Text("Allow"), SymbolImage("arrow.up.right").font(TypeScale::microGlyph).accessibilityHidden()},
                               VerticalAlignment::center, 4)
                            .frame(std::nullopt, 16),
                        PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken}, [openAddress, link] { openAddress(link); })
                .help("Open Full Disk Access in System Settings, then reopen Quillbay")
                .accessibilityLabel("Allow Full Disk Access in System Settings, then reopen Quillbay");
        };
        // Without a document the word is "missing", which is neither "ok" nor "denied", so no
        // Voice Memos offer is made.
        const std::string access = library.document() ? library.document()->voiceMemos.access : "missing";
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
            // Any other access word leaves the empty state without a button.
            return View();
        };

        // The notes area.
        const auto symbolPlate = [](const std::string& symbol, Color tint) {
            // The plate is wrapped in a View first so that the font can be applied to it, which
            // sizes the symbol inside.
            return View(LibraryPlate::symbol(symbol, tint, LibraryPlate::Style::solid, 44)).font(weighted(TypeScale::emblem, FontWeight::regular));
        };
        const PillButton filled{false, std::nullopt, true, PillButton::PressTreatment::darken};
        View notes;
        // One state fills the whole notes area; each case assigns notes, and the frame further
        // down is applied to whichever it was.
        switch (LibraryViewChoices::content(library)) {
        case Content::loadError:
            // "Try again" does not clear the error by itself. The model drops it only when a
            // document is taken, so this card stays up while the new read runs and remains if that
            // fails too.
            notes = LibraryEmptyState{Ink::honey, "Couldn't read your notes",
                                      "Something went wrong reading the store. Try again, or open the folder to look at it.",
                                      library.loadError(), symbolPlate("exclamationmark.triangle.fill", Ink::honey),
                                      HStack({pill(Text("Try again"), PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken},
                                                   [model] { model->refresh(); }),
                                              pill(Text("Open folder"), filled, [model] { model->openStoreFolder(); })},
                                             VerticalAlignment::center, 6)};
            break;
        case Content::loading:
            // A spinner takes the place of the symbol, and the empty last view means there is no
            // button, since nothing can be done until the read ends.
            notes = LibraryEmptyState{Ink::lilac, "Reading your notes…", "Just a moment.", std::nullopt,
                                      LibraryPlate{Ink::lilac, LibraryPlate::Style::washed, 44, LibrarySpinner{Ink::lilac, 18}}, View()};
            break;
        case Content::noMatches:
            // Clearing the query recomputes the matches before the call returns, so the next pass
            // can show the list straight away.
            notes = LibraryEmptyState{Ink::lilac, LibraryViewChoices::noMatchesTitle(library.query()),
                                      "Search looks at titles, summaries, topics and people — not the words inside a note.", std::nullopt,
                                      symbolPlate("magnifyingglass", Ink::lilac), pill(Text("Clear search"), filled, [model] { model->setQuery(""); })};
            break;
        case Content::noNotes: {
            // The wording depends on whether the store exists yet, while the Voice Memos offer
            // depends on the access word alone.
            const auto copy = LibraryViewChoices::noNotes(library, root);
            notes = LibraryEmptyState{Ink::lilac, copy.title, copy.message, std::nullopt, symbolPlate(copy.symbol, Ink::lilac), offer()};
            break;
        }
        case Content::list: {
            std::vector<View> rows;
            // Keeps the extra 8 pt off the first header, so the list begins level with the top of
            // its area.
            bool first = true;
            for (const LibrarySection& section : library.sections()) {
                // The prefix keeps a section's id apart from the note ids used for the rows in the
                // same stack.
                rows.push_back(View(LibrarySectionHeader{section.title, static_cast<std::int64_t>(section.rows.size())})
                                   .padding(EdgeInsets{first ? 0.0 : 8.0, 0, 0, 0})
                                   .id("section " + section.id));
                first = false;
                for (const LibraryRowModel& row : section.rows) {
                    // A copy, since the row reference ends with the loop.
                    const std::string id = row.note.id;
                    NoteRow noteRow;
                    noteRow.row = row;
                    // Marks the note opened last, which is a different field from the open note.
                    noteRow.selected = library.lastOpenedNoteID() == id;
                    noteRow.posedHover = library.posedHoverNoteID() == id;
                    noteRow.inAIFolder = library.aiFolderMembers().count(id) > 0;
                    noteRow.storeRoot = root;
                    noteRow.onOpen = [model](const std::string& note) {
                        // The note ids are set before the screen changes, so whatever draws the
                        // note screen already finds its note.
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
            // Comes after all sections as the last row, and only when the document was cut short
            // and no search is on.
            if (const auto line = LibraryViewChoices::truncationLine(library))
                rows.push_back(Text(*line)
                                   .font(TypeScale::micro)
                                   .foregroundColor(Ink::tertiary)
                                   .padding(EdgeInsets{6, 0, 6, 0})
                                   .frame(FrameSpec().maxWidth(infinity))
                                   .id("truncation"));
            // The negative padding widens the rows by 8 pt on each side, like the search field and
            // the banner, so their edges line up.
            notes = RowStack(8, std::move(rows), offscreen).padding(EdgeInsets{0, -8, 0, -8});
            break;
        }
        }

        std::vector<View> screen{header, search};
        // The count alone is not enough: the model stores it even when the status read failed.
        // With 3 recordings waiting and a load error, the banner stays away and the error card
        // stands alone.
        if (library.inboxWaiting() >= 1 && library.document() && !library.loadError()) {
            const std::string inbox = (root / "inbox").string();
            // "File now" starts a store action, so it is dimmed during a run just as the import
            // button is.
            screen.push_back(View(LibraryBanner{"tray.and.arrow.down.fill", Ink::honey, LibraryViewChoices::inboxTitle(library.inboxWaiting()),
                                                "Audio in your inbox that hasn't become a note yet.",
                                                pill(Text("File now"), PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken},
                                                     [model] { model->start(QuillCLI::IngestRecordings{}, false); }, running)
                                                    .help("Transcribe the audio waiting in " + inbox)
                                                    .accessibilityHint("Turns the waiting audio into notes")})
                                 .padding(EdgeInsets{0, -8, 0, -8}));
        }
        // Taking all the height left over keeps the header at the top and the footer at the
        // bottom, even when the notes area holds only a short card.
        screen.push_back(notes.frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top())));
        if (LibraryViewChoices::showsFooter(library)) {
            // showsFooter() lets only "ok" and "denied" through, so the other branch means that
            // access is granted.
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

        // The toast over everything, taking no clicks; each new one is read out.
        // One already up when the view comes on screen is not; clearing says nothing.
        const auto seenToast = context.state("seenToast", std::make_shared<std::optional<std::string>>());
        View toastShown;
        // An offscreen picture must not speak, so it neither records nor announces a toast.
        if (!offscreen) {
            const std::string text = library.toast() ? library.toast()->text : std::string();
            // The first run finds nothing recorded and only stores the text, which keeps a toast
            // already up silent. After that, a change from empty to "Saved" is announced, clearing
            // stores the empty text, and a second "Saved" is announced again because it differs
            // from that. The shared pointer is changed in place, so recording a toast does not
            // itself write the view's state.
            toastShown = WhenShown("toast " + text, [seen = seenToast.get(), text] {
                if (seen->has_value() && !text.empty() && **seen != text) platform::ui::Announcer::shared().announce(text);
                *seen = text;
            });
        }
        // Raised 38 pt from the bottom edge, and transparent to clicks so that the rows or footer
        // buttons beneath it still work.
        View toastView = library.toast() ? View(LibraryToast{*library.toast()}).padding(EdgeInsets{0, 0, 38, 0}).allowsHitTesting(false) : View();
        // Later children are drawn over earlier ones, so the toast has to follow the screen; the
        // bottom alignment places it there.
        return ZStack({VStack(std::move(screen), HorizontalAlignment::leading, 12), toastView, toastShown}, Alignment::bottom());
    });
}

}  // namespace quillbay
