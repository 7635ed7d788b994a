/*
 * Builds the note screen from a NoteDetail model: top bar, head, an optional voice banner, the
 * audio row, the cards, the labelling card and the actions. The body observes the model and, if
 * there is one, the player; the helpers read the model's current values, and user actions go back
 * as calls on it or on the handlers in its inputs. Helpers with nothing to show return an empty
 * View, which the body tests before adding it. Many actions hold a plain pointer to the model, so
 * the model has to outlive the view. The video card stands apart from this and works from its
 * state and three callbacks.
 */
#include "quillbay/note/view/note-detail-view.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/ai/view/ai-folder-mark.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/row-stack.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/note/view/library-chips.hpp"
#include "quillbay/note/view/note-audio-transport.hpp"
#include "quillbay/note/model/note-files.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/note/view/note-transcript-view.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/note/model/note-texts.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// The two looks used across the screen: filledPill for ordinary steps such as Cancel and Library,
// prominentPill for the button that carries out a confirmed replace or delete.
const PillButton filledPill{false, std::nullopt, true, PillButton::PressTreatment::darken};
const PillButton prominentPill{true, std::nullopt, true, PillButton::PressTreatment::darken};

// The fixed height of 16 keeps a pill equally tall when its symbol changes, as when "Copy
// transcript" turns into "Copied". The symbol is hidden from assistive technology because the
// title already says what the pill does.
View labelled(const std::string& title, const std::string& symbol) {
    return HStack({SymbolImage(symbol).accessibilityHidden(), Text(title)}, VerticalAlignment::center, 4).frame(std::nullopt, 16);
}

View pill(View label, PillButton style, std::function<void()> action, bool disabled = false) {
    return Button(std::move(action), std::move(label), style).disabled(disabled);
}

// The symbol points to a string literal, so the struct can be returned and copied freely.
struct OriginLook {
    const char* symbol;
    Color tint;
};

// The return after the switch repeats the microphone look for a value outside the enumerators.
OriginLook originLook(NoteOrigin origin) {
    switch (origin) {
        case NoteOrigin::dudid: return {"mic.fill", Ink::lilac};
        case NoteOrigin::call: return {"phone.fill", Ink::sky};
        case NoteOrigin::screen: return {"display", Ink::sky};
        case NoteOrigin::voiceMemo: return {"waveform", Ink::coral};
        case NoteOrigin::inbox: return {"tray.and.arrow.down.fill", Ink::lilac};
        case NoteOrigin::email: return {"envelope.fill", Ink::lilac};
    }
    return {"mic.fill", Ink::lilac};
}

// The content is padded by 8 and the whole is then widened by 8 on the left and right. The card's
// surface thus reaches past the column, while its text stays in line with the rest of the screen.
View card(View content, LibraryCardSurface::Emphasis emphasis) {
    return content.padding(8).background(LibraryCardSurface{emphasis, false}).padding(EdgeInsets{0, -8, 0, -8});
}

View topBar(const NoteDetail& model) {
    const auto& in = model.inputs();
    // The handler is copied into the action and may be empty, so it is tested when the button is
    // clicked.
    auto back = in.onBack;
    return HStack({pill(labelled("Library", "chevron.left"), filledPill, [back] { if (back) back(); })
                       .help("Back to the library")
                       .accessibilityLabel("Back to the library"),
                   Spacer(12),
                   SelectableText(in.row.note.id, model.pasteboard())
                       .font(TypeScale::mono)
                       .foregroundColor(Ink::tertiary)
                       .lineLimit(1)
                       .truncationMode(TruncationMode::middle)
                       .help("This note's id")},
                  VerticalAlignment::center, 6);
}

// Shows a text field while the model is editing the title and a clickable heading otherwise.
// Neither form changes the mode itself: beginRename, commitTitle and cancelRename do so in the
// model, and the observed change redraws the title.
View title(NoteDetail& model) {
    NoteDetail* m = &model;
    if (model.editingTitle()) {
        TextFieldOptions options;
        // Return and leaving the field both commit. One edit can therefore reach commitTitle twice
        // if the field also loses focus after Return, so the model has to bear a second call.
        options.onSubmit = [m] { m->commitTitle(); };
        options.onFocusChange = [m](bool focused) {
            if (!focused) m->commitTitle();
        };
        // The field takes the focus as soon as it appears, so that typing can start straight after
        // the click on the title.
        options.focused = true;
        options.accessibilityLabel = "Title";
        return TextField("Title", model.draftTitle(), [m](std::string text) { m->setDraftTitle(std::move(text)); }, options)
            .font(TypeScale::title)
            .foregroundColor(Ink::primary)
            .onKeyPress([m](const KeyPress& key) {
                // Escape is the one key reported as handled here; false leaves the others to the
                // field.
                if (key.key != Key::escape) return false;
                m->cancelRename();
                return true;
            });
    }
    // The pencil is always laid out and only its opacity changes with hover. Adding and removing
    // it instead would shift the title or wrap it anew as the pointer passes.
    return HStack({Text(model.inputs().row.title).font(TypeScale::title).foregroundColor(Ink::primary).lineLimit(2).fixedSize(false, true),
                   SymbolImage("pencil")
                       .font(TypeScale::micro)
                       .foregroundColor(Ink::lilac)
                       .accessibilityHidden()
                       .opacity(model.hoveringTitle() ? 1 : 0)},
                  VerticalAlignment::top, 4)
        .contentShape(Shape::rectangle())
        .onHover([m](bool hovering) { m->setHoveringTitle(hovering); })
        .onTapGesture([m] { m->beginRename(); })
        // A button to assistive technology is one to the keyboard too: Tab reaches it, and
        // Space or Return begins the rename as a click does.
        .focusable()
        .onKeyPress([m](const KeyPress& key) {
            if (key.key != Key::space && key.key != Key::enter) return false;
            m->beginRename();
            return true;
        })
        .help("Click to rename")
        .accessibilityElement(AccessibilityChildren::combine)
        .accessibilityRole(AccessibilityRole::button)
        .accessibilityHint("Renames the note")
        .accessibilityAction("default", [m] { m->beginRename(); });
}

// Sets the origin's plate beside the title and the subtitle line. The title column has a higher
// layout priority than the spacer, so it gets the width first, and the subtitle in turn goes
// before the folder mark.
View head(NoteDetail& model) {
    const auto& in = model.inputs();
    const OriginLook look = originLook(in.row.origin);
    View plate = View(LibraryPlate::symbol(look.symbol, look.tint, LibraryPlate::Style::solid, 36))
                     .font(TypeScale::titleGlyph)
                     .help(std::string(label(in.row.origin)));
    std::vector<View> line{Text(model.subtitle())
                               .font(TypeScale::caption.withMonospacedDigits())
                               .foregroundColor(Ink::tertiary)
                               .lineLimit(1)
                               .layoutPriority(1)
                               .accessibilityLabel(model.spokenSubtitle())};
    // The mark's parts are ignored and replaced by a single label, so that it is read out once.
    if (in.inAIFolder)
        line.push_back(HStack({AIFolderMark{}, Text("In the AI folder").font(TypeScale::micro).foregroundColor(Ink::lilac).lineLimit(1)},
                              VerticalAlignment::center, 3)
                           .fixedSize()
                           .accessibilityElement(AccessibilityChildren::ignore)
                           .accessibilityLabel("In the AI folder"));
    return HStack({plate, VStack({title(model), HStack(std::move(line), VerticalAlignment::center, 6)}, HorizontalAlignment::leading, 2).layoutPriority(1),
                   Spacer()},
                  VerticalAlignment::center, 10);
}

// Collects whatever the note has of summary, chips and action items under one heading. Without a
// summary the heading becomes "About this note", since only chips or tasks can follow. The body
// adds the card only when hasSummaryCard() says so; called without that test, it could draw a
// heading with nothing below.
View summaryCard(const NoteDetail& model) {
    const NoteSummary& note = model.inputs().row.note;
    std::vector<View> content;
    content.push_back(note.summary.empty() ? View(LibraryCardHeading{"tag.fill", "About this note"})
                                           : View(LibraryCardHeading{"text.alignleft", "Summary"}));
    if (!note.summary.empty())
        content.push_back(SelectableText(note.summary, model.pasteboard()).font(TypeScale::body).foregroundColor(Ink::primary).lineSpacing(2).fixedSize(false, true));
    if (const auto chips = model.detailChips(); !chips.empty()) {
        std::vector<View> views;
        // The id puts the number of the kind before the text, so a person and a project both
        // called "Atlas" stay two separate views.
        for (const auto& chip : chips) views.push_back(View(LibraryChipView{chip}).id(std::to_string(static_cast<int>(chip.kind)) + chip.text));
        content.push_back(LibraryFlow{4, std::move(views)});
    }
    if (!note.actionItems.empty()) {
        std::vector<View> items;
        // At most shownActionItems tasks appear, taken from the front of the list; the card does
        // not mention further ones.
        for (std::size_t i = 0; i < note.actionItems.size() && i < NoteDetail::shownActionItems; ++i) {
            const auto& item = note.actionItems[i];
            // Only the exact word "done" gives the tick; any other status, an empty one included,
            // shows the open circle.
            const bool done = item.status == "done";
            std::vector<View> row{SymbolImage(done ? "checkmark.circle.fill" : "circle")
                                      .font(TypeScale::glyph)
                                      .foregroundColor(done ? Ink::sage : Ink::tertiary)
                                      .accessibilityHidden(),
                                  Text(item.task).font(TypeScale::rowBody).foregroundColor(Ink::secondary).fixedSize(false, true)};
            if (item.due) row.push_back(Text(*item.due).font(TypeScale::micro).foregroundColor(Ink::tertiary));
            items.push_back(HStack(std::move(row), VerticalAlignment::top, 6)
                                .accessibilityElement(AccessibilityChildren::combine)
                                .id(std::to_string(i)));
        }
        content.push_back(VStack(std::move(items), HorizontalAlignment::leading, 4));
    }
    return VStack(std::move(content), HorizontalAlignment::leading, 8)
        .padding(10)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(LibraryCardSurface{LibraryCardSurface::Emphasis::rest(), false});
}

// Tells what a voice match changed in other notes and offers a way to review or undo it. The
// model's bannerText() decides whether there is a banner at all; without a text the empty View
// keeps it off the screen.
View voiceBanner(NoteDetail& model) {
    const auto text = model.bannerText();
    if (!text) return View();
    NoteDetail* m = &model;
    const auto& change = model.voiceChange();
    std::vector<View> row{Fill(fourPointedStar(), Ink::lilac).frame(TypeScale::glyph.size, TypeScale::glyph.size).accessibilityHidden(),
                          Text(*text).font(TypeScale::rowBody).foregroundColor(Ink::secondary).fixedSize(false, true).layoutPriority(1),
                          Spacer(4)};
    if (change.person) {
        // The id is copied because change refers to the model's own data, which may be different
        // by the time the button is clicked.
        const std::string person = change.person->id;
        row.push_back(pill(Text("Review"), PillButton{}, [person] { PanelActions::reviewPerson(person); })
                          .help("See where " + change.person->name + " is named"));
    }
    // Undo stays visible but disabled when the change has no batch to take back.
    row.push_back(pill(Text("Undo"), PillButton{}, [m] { m->undoVoiceBatch(); }, !change.batch)
                      .help("Take back the names this applied in other notes"));
    return HStack(std::move(row), VerticalAlignment::center, 6).padding(8);
}

// Tells three states of the transcript apart: no value means it is still being read, an empty text
// means the note has none, and anything else is drawn as blocks. Testing for an empty text first
// would dereference a missing value.
View transcriptSection(NoteDetail& model) {
    const auto& in = model.inputs();
    std::vector<View> heading{LibraryCardHeading{"quote.bubble.fill", "Transcript"}};
    // The count appears from two speakers up; for one speaker the heading stays plain.
    if (const auto speakers = model.speakerCount(); speakers >= 2)
        heading.push_back(Text(std::to_string(speakers) + " speakers").font(TypeScale::micro).foregroundColor(Ink::tertiary));
    heading.push_back(Spacer());
    View body;
    const auto& text = model.transcript();
    const auto message = [](std::string words) {
        return Text(std::move(words)).font(TypeScale::rowBody).foregroundColor(Ink::tertiary).fixedSize(false, true).padding(EdgeInsets{0, 8, 0, 8});
    };
    if (!text) {
        body = HStack({LibrarySpinner{Ink::tertiary, 10}, Text("Reading the transcript\u2026").font(TypeScale::rowBody).foregroundColor(Ink::tertiary)},
                      VerticalAlignment::center, 6)
                   .padding(EdgeInsets{0, 8, 0, 8});
    } else if (text->empty()) {
        // The wording depends on whether there is a recording: with one the user is pointed to the
        // menu that can make a transcript, without one there is nothing to offer.
        body = message(in.row.note.media ? "No transcript yet. The recording is safe \u2014 an enhanced transcript can be made from \u22ef below."
                                         : "This note has no transcript.");
    } else {
        NoteTranscriptView view;
        view.blocks = model.loadedBlocks();
        // The player supplies the start of the block it is in, which the transcript view compares
        // with the starts of its blocks to find the playing row. Without a player no row is
        // marked.
        view.currentBlockStart = in.player ? in.player->currentBlockStart() : std::nullopt;
        // Having a recording makes the rows clickable, even without a player; the action below
        // then does nothing.
        view.seekable = in.row.note.media.has_value();
        NotePlayer* player = in.player;
        const NoteSummary note = in.row.note;
        const std::filesystem::path root = model.storeRoot();
        // The note and the root are copied, so a click seeks in the note this transcript was built
        // for.
        view.onSeek = [player, note, root](double seconds) {
            if (player) player->seek(note, seconds, root);
        };
        // The transcript view keys its maps by int, hence the casts. Names, marks and suggestions
        // must share the same numbers, because a row looks up all three by the number in its
        // label.
        for (const auto& [number, name] : model.speakers()) view.speakers[static_cast<int>(number)] = name;
        for (const auto& [number, mark] : model.voiceMarks()) view.voiceMarks[static_cast<int>(number)] = mark;
        for (const auto& [number, suggestion] : model.voiceSuggestions()) view.voiceSuggestions[static_cast<int>(number)] = suggestion;
        NoteDetail* m = &model;
        view.editable = model.editable();
        view.suggestions = model.suggestions();
        view.onBeginEditing = [m] { m->loadOtherSpeakers(); };
        view.onRename = [m](int speaker, const std::string& name) { m->renameSpeaker(speaker, name); };
        view.onReassign = [m](int block, const pipeline::SpeakerEdit::Target& target) { m->reassign(block, target); };
        view.onConfirm = [m](int speaker) { m->confirm(speaker); };
        view.onNotThem = [m](int speaker) { m->notThem(speaker); };
        view.onAccept = [m](int speaker, const std::string& person) { m->accept(speaker, person); };
        view.pasteboard = model.pasteboard();
        body = view;
    }
    return VStack({HStack(std::move(heading), VerticalAlignment::top, 6).padding(EdgeInsets{0, 8, 0, 8}), body},
                  HorizontalAlignment::leading, 8);
}

// Shows one of two cards, or nothing: the progress of a job on this note, or the question whether
// to replace the transcript. A running job comes first and hides the question. A job on another
// note does not appear here, as the ids are compared.
View labellingCard(NoteDetail& model, ViewContext& context) {
    const auto& in = model.inputs();
    NoteDetail* m = &model;
    const auto* labeller = in.labeller;
    if (labeller && labeller->running() && labeller->running()->note == in.row.note.id) {
        const auto& running = *labeller->running();
        std::vector<View> row{LibrarySpinner{Ink::lilac, 12},
                              Text(std::string(stageText(running.stage))).font(TypeScale::rowBody).foregroundColor(Ink::secondary),
                              // Redrawn every second while on screen; a render shows the start.
                              TimelineView(!context.environment(offscreenRender), [began = running.began](double) {
                                  // The start time is copied into the closure, because the running
                                  // record goes away when the job ends while the timeline may
                                  // still redraw.
                                  return Text(NoteDetail::elapsed(began, NoteDetail::Clock::now()))
                                      .font(TypeScale::micro.withMonospacedDigits())
                                      .foregroundColor(Ink::tertiary);
                              }),
                              Spacer(4)};
        // Once the job is cancelling the button goes away, since the stop has been asked for and
        // the job ends at its next check.
        if (running.stage != SpeakerLabeller::Stage::cancelling) {
            // A second pointer is taken because the one above points to const and cancel() changes
            // the labeller.
            SpeakerLabeller* job = in.labeller;
            row.push_back(pill(Text("Cancel"), filledPill, [job] { job->cancel(); }));
        }
        return card(HStack(std::move(row), VerticalAlignment::center, 6), LibraryCardSurface::Emphasis::tinted(Ink::lilac));
    }
    // Replacing happens in two steps: the menu item asks, and only Replace here calls
    // replaceTranscript().
    if (!model.confirmingEnhanced()) return View();
    return card(VStack({Text(model.replaceMessage()).font(TypeScale::rowBody).foregroundColor(Ink::blocking).fixedSize(false, true),
                        HStack({Spacer(4), pill(Text("Cancel"), filledPill, [m] { m->cancelEnhanced(); }),
                                pill(Text("Replace"), prominentPill, [m] { m->replaceTranscript(); })},
                               VerticalAlignment::center, 6)},
                       HorizontalAlignment::leading, 6),
                LibraryCardSurface::Emphasis::armed());
}

// The shared Ask-AI pill of the note's recording: the button, the pending feedback, or why
// there is nothing to hand over.
View askAI(NoteDetail& model) {
    const auto& in = model.inputs();
    const auto id = in.row.note.id;
    auto ask = in.onAskAI;
    // Starts as unknown and changes for the two states that have a reason to show; the model's
    // unknown leaves it as it is.
    AskAIReadiness readiness = AskAIReadiness::unknown;
    switch (model.aiReadiness()) {
        case NoteDetail::Readiness::transcribing: readiness = AskAIReadiness::transcribing; break;
        case NoteDetail::Readiness::noTranscript: readiness = AskAIReadiness::noTranscript; break;
        case NoteDetail::Readiness::unknown: break;
    }
    return AskAIPill{AIScope::recording(id), readiness, [ask, id] { if (ask) ask(id); }, {}};
}

// Builds the menu afresh with every redraw, so its titles and enabled states match the model at
// that time. The third value of an item says whether it can be chosen.
std::vector<MenuItem> moreItems(NoteDetail& model) {
    const auto& in = model.inputs();
    NoteDetail* m = &model;
    std::vector<MenuItem> items;
    items.push_back({"Open note", [m] { m->openNote(); }, true, false, {}, "arrow.up.forward.square", "Open the note in your Markdown app"});
    items.push_back({"Copy with timecodes", [m] { m->copy(m->stampedText()); }, model.hasStampedText(), false, {}, "clock"});
    items.push_back({"Open folder", [m] { m->openFolder(); }, true, false, {}, "folder"});
    // The item is left out, not disabled, when no video is found for the note.
    if (NoteFiles::video(in.row.note, model.storeRoot()))
        items.push_back({"Open video", [m] { m->openVideo(); }, true, false, {}, "play.rectangle"});
    items.push_back(MenuItem::divider());
    const bool included = in.inAIFolder;
    auto set = in.onSetInAIFolder;
    const std::string id = in.row.note.id;
    // The action sends the opposite of what the title was built from, so it does what the user
    // read even if the membership has changed since. While a change is under way the item is
    // disabled, which prevents a second request on top of the first.
    items.push_back({included ? "Remove from AI folder" : "Add to AI folder", [set, id, included] {
                         if (set) set(id, !included);
                     },
                     !in.aiFolderChanging, false, {}, included ? "folder.badge.minus" : "folder.badge.plus"});
    items.push_back(MenuItem::divider());
    // The outcome stands in the menu as a line of text: it has no action and is disabled. While a
    // job runs for this note the line describes that, and afterwards it describes the last result,
    // until a job for another note takes its place.
    if (in.labeller)
        if (const auto outcome = in.labeller->outcome(id)) items.push_back({NoteDetail::describe(*outcome), {}, false});
    // A job on any note blocks the item, not just one on this note, because the labeller runs one
    // job at a time.
    const bool canEnhance = in.row.note.media.has_value() && !(in.labeller && in.labeller->running());
    items.push_back({"Enhanced transcript", [m] { m->askEnhanced(); }, canEnhance, false, {}, "character.bubble"});
    return items;
}

// While a deletion is being confirmed the question takes the place of the whole row, so no other
// action of this row can be started until it is answered.
View actions(NoteDetail& model) {
    NoteDetail* m = &model;
    if (model.confirmingDelete())
        return HStack({SymbolImage("trash.fill").font(TypeScale::glyph).foregroundColor(Ink::blocking).accessibilityHidden(),
                       Text(model.deleteQuestion()).font(TypeScale::rowBody).foregroundColor(Ink::blocking).lineLimit(2).fixedSize(false, true).layoutPriority(1),
                       Spacer(4), pill(Text("Delete"), prominentPill, [m] { m->confirmDelete(); }),
                       pill(Text("Cancel"), filledPill, [m] { m->cancelDelete(); })},
                      VerticalAlignment::center, 6);
    // After copying, the pill changes its title, symbol and style for as long as the model reports
    // copied. It is disabled when there is no clean text.
    View copy = pill(model.copied() ? labelled("Copied", "checkmark") : labelled("Copy transcript", "doc.on.doc"),
                     PillButton{false, Ink::honey, model.copied(), PillButton::PressTreatment::darken}, [m] { m->copy(m->cleanText()); },
                     !model.hasCleanText())
                    .help("Copy the transcript as plain text");
    // The button's own action is empty; the click opens the menu attached by menuOnClick.
    View more = Button({}, SymbolImage("ellipsis").font(TypeScale::glyph).frame(12, 16), filledPill)
                    .fixedSize()
                    .menuOnClick(moreItems(model))
                    .help("More: open the note, copy with timecodes, the AI folder, enhanced transcript")
                    .accessibilityLabel("More actions");
    return HStack({copy, askAI(model), Spacer(4), LibraryGlyphButton{"doc.text.magnifyingglass", note::texts::showInFileManager, std::nullopt, [m] { m->revealTranscript(); }},
                   more, LibraryGlyphButton{"trash", "Delete this recording", std::nullopt, [m] { m->askDelete(); }}},
                  VerticalAlignment::center, 6);
}

}  // namespace

// Puts the parts in their order from top to bottom. The model pointer must be set, since it is
// dereferenced before anything is drawn.
View NoteDetailView::body() const {
    return Component<NoteDetailView>("NoteDetailView", *this, [](const NoteDetailView& view, ViewContext& context) {
        NoteDetail& model = *view.model;
        context.observe(model);
        // The player is observed here as well, because the transcript section reads its current
        // block; with the model alone observed, the playing row would not follow the recording.
        if (model.inputs().player) context.observe(*model.inputs().player);
        NoteDetail* m = &model;
        context.onAppear([m] { m->appear(); });
        const auto& in = model.inputs();

        std::vector<View> screen{topBar(model), head(model)};
        if (View banner = voiceBanner(model); !banner.isEmpty()) screen.push_back(banner);
        // The audio row needs both a recording and a player, and this test is what keeps a null
        // player out of it.
        if (in.row.note.media && in.player)
            screen.push_back(NoteAudioTransport{in.row.note, in.player, std::vector<float>(in.row.waveform.begin(), in.row.waveform.end()),
                                                model.storeRoot()});
        // The video comes first, then the summary, then the transcript; the last is always there,
        // so the stack is never empty.
        std::vector<View> cards;
        if (in.row.note.video)
            cards.push_back(NoteVideoCard{model.shownVideoState(), [m] { m->openVideo(); }, [m] { m->revealVideo(); }, [m] { m->openFolder(); }});
        if (model.hasSummaryCard()) cards.push_back(summaryCard(model));
        cards.push_back(transcriptSection(model));
        // The cards scroll between the head and the actions, which stay in place.
        screen.push_back(RowStack(12, std::move(cards)).padding(EdgeInsets{0, -8, 0, -8}));
        // The labelling card is added to the screen and not to the cards, so its progress and its
        // buttons stay in sight however far the transcript is scrolled.
        if (View labelling = labellingCard(model, context); !labelling.isEmpty()) screen.push_back(labelling);
        screen.push_back(actions(model));
        return VStack(std::move(screen), HorizontalAlignment::leading, 12);
    });
}

View NoteVideoCard::body() const {
    using Kind = NoteVideoState::Kind;
    const Shape outline = Shape::roundedRectangle(8);
    View poster;
    // A poster is shown as a play button even when the video is unreadable. While loading or with
    // the file missing it is held back, so that there is nothing to click that cannot open.
    if (state.facts.poster && (state.kind == Kind::ready || state.kind == Kind::unreadable)) {
        View label = ZStack({ImageView(*state.facts.poster).frame(132, 83).clipped(),
                             Fill(Shape::circle(), Color::black(0.55))
                                 .frame(30, 30)
                                 .overlay(StrokeBorder(Shape::circle(), Color::white(0.35), 1)),
                             SymbolImage("play.fill").font(TypeScale::titleGlyph).foregroundColor(Ink::primary).offset(1, 0)})
                         .frame(132, 83)
                         .clipShape(outline)
                         .overlay(StrokeBorder(outline, Ink::ghost, 1))
                         .contentShape(outline);
        poster = Button(onOpen, label).help(note::texts::playVideoHelp).accessibilityLabel("Play the screen recording");
    } else {
        View centre;
        // The last case covers a video that is ready or unreadable but has no poster. The picture
        // is then no button, and opening is left to the pill beside it.
        if (state.kind == Kind::loading) centre = LibrarySpinner{Ink::sky, 14};
        else if (state.kind == Kind::missing) centre = SymbolImage("video.slash").font(TypeScale::emblem).foregroundColor(Ink::tertiary);
        else centre = SymbolImage("display").font(TypeScale::emblem).foregroundColor(Ink::sky);
        poster = ZStack({Fill(outline, Ink::card),
                         state.kind == Kind::missing ? View(StrokeBorder(outline, Ink::faint, 1)) : View(StrokeBorder(outline, Ink::ghost, 1)), centre})
                     .frame(132, 83)
                     .accessibilityHidden();
    }
    // From here on only missing matters: it mutes the symbol, sets the caption in a stronger ink
    // and cuts the buttons down.
    const bool missing = state.kind == Kind::missing;
    View info = VStack({HStack({SymbolImage(missing ? "video.slash.fill" : "display")
                                    .font(TypeScale::glyph)
                                    .foregroundColor(missing ? Ink::tertiary : Ink::sky)
                                    .accessibilityHidden(),
                                Text("Screen recording").font(TypeScale::rowTitle).foregroundColor(Ink::primary)},
                               VerticalAlignment::center, 6),
                        Text(state.caption())
                            .font(TypeScale::caption.withMonospacedDigits())
                            .foregroundColor(missing ? Ink::secondary : Ink::tertiary)
                            .lineLimit(2)
                            .fixedSize(false, true)},
                       HorizontalAlignment::leading, 2)
                    .accessibilityElement(AccessibilityChildren::combine);
    std::vector<View> buttons;
    // With the file gone there is nothing to open or reveal, so the folder is the one place left
    // to go.
    if (missing) {
        buttons.push_back(pill(labelled("Open folder", "folder"), filledPill, onOpenFolder).help("Open the folder the note is saved in"));
    } else {
        buttons.push_back(pill(labelled("Open video", "play.fill"), PillButton{false, Ink::sky, false, PillButton::PressTreatment::darken}, onOpen)
                              .help(note::texts::playVideoHelp));
        buttons.push_back(pill(labelled(note::texts::showInFileManager, "doc.text.magnifyingglass"), filledPill, onReveal).help(note::texts::showVideoHelp));
        buttons.push_back(LibraryGlyphButton{"folder", "Open the note's folder", std::nullopt, onOpenFolder});
    }
    // The buttons wrap: on one line they are wider than the column of the panel's width.
    return HStack({poster, VStack({info, LibraryFlow{6, std::move(buttons), VerticalAlignment::center}}, HorizontalAlignment::leading, 6), Spacer(0)},
                  VerticalAlignment::center, 12)
        .padding(8)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(LibraryCardSurface{LibraryCardSurface::Emphasis::rest(), false});
}

}  // namespace quillbay
