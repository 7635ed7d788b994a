/*
 * Builds the Personalize screen: either the page of the open person, or the vocabulary's fields
 * and rows followed by the people section. Each build copies the state of the editor and its file
 * into one snapshot, from which the parts are drawn; handlers go the other way and call the
 * editor, which is observed, as is its file, so a change there leads to a new build. Work that
 * must run once per change, such as reloading the file, opening a requested person or claiming
 * Escape, sits in watchers behind the screen. Snapshot and parts last for one build, so handlers
 * capture the editor pointer and plain values instead.
 */
#include "quillbay/people/view/vocabulary-view.hpp"

#include <cstdlib>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/glyph-button.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/key-names.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/row-stack.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/people/model/vocabulary-editor.hpp"
#include "quillbay/people/model/vocabulary-file-model.hpp"
#include "quillbay/people/view/people-view.hpp"
#include "quillbay/people/view/person-page.hpp"

namespace quillbay {

using namespace platform::ui;
using tarnwick::VocabularyRow;
using Field = VocabularyEditor::Field;

// Shortens whole path components only. With home "/home/me", "/home/me/a.md" becomes "~/a.md" and
// "/home/me" becomes "~", but "/home/meg/a.md" stays, because the character after the prefix is
// "g", not a slash. An empty home must be ruled out first: it is a prefix of everything, and
// "/tmp/a" would turn into "~/tmp/a".
std::string VocabularyView::displayPath(const std::string& path, const std::string& home) {
    if (!home.empty() && (path == home || (path.starts_with(home) && path[home.size()] == '/'))) return "~" + path.substr(home.size());
    return path;
}

namespace {

// What the screen shows: the file's and the editor's.
struct Shown {
    // The file's raw text; the rows are parsed from it on each build.
    std::string markdown;
    // While set, it takes the place of the input fields, makes the remove buttons inert and
    // silences the text for an empty list.
    std::optional<std::string> problem;
    std::string draft;
    std::string replacement;
    bool replacing = false;
    // Shown under the fields, which stay usable, unlike with problem.
    std::optional<std::string> inlineProblem;
    // The word whose removal is being asked about. It is compared case-folded and with word rows
    // only, so "Foo" matches the row "foo" but no replacement spelled that way.
    std::optional<std::string> confirming;
    std::optional<VocabularyRow> hovered, highlighted;
    std::optional<Field> focus;
};

Shown shownState(const VocabularyEditor& editor) {
    // The values are matched to Shown's fields by position. Several neighbours share a type, such
    // as draft and replacement or hovered and highlighted, so swapping two here or there would
    // still compile.
    const auto& file = editor.file();
    return {file.markdown(),        file.problem(),        editor.draft(),   editor.replacement(),   editor.replacing(),
            editor.inlineProblem(), editor.confirming(), editor.hovered(), editor.highlighted(), editor.focus()};
}

// The panel's Escape, held while a replacement is typed and given back when the screen
// leaves the tree holding it.
struct EscapeClaim {
    bool held = false;
    void hold(bool on) {
        // The shared PanelEscape hears of changes only. A claim that never held Escape therefore
        // does not release it on its first hold(false) or when destroyed.
        if (on == held) return;
        held = on;
        PanelEscape::shared().setOwnedByField(on);
    }
    ~EscapeClaim() { hold(false); }
};

struct RowPlate {
    bool highlighted = false;
    bool hovered = false;
    bool operator==(const RowPlate&) const = default;
};

// A row's plate: lit after an edit, fading in and out over 0.3 s, and under the pointer,
// over 0.12 s.
View rowPlate(RowPlate plate) {
    // Chooses the fade by comparing this build with the last one: if the highlight changed, 0.3 s,
    // otherwise 0.12 s. A row going from plain to highlighted fades slowly; a later build in which
    // only the pointer moved uses the short time.
    return Component<RowPlate>("VocabularyRowPlate", plate, [](const RowPlate& p, ViewContext& context) {
        // Kept behind a pointer so that it can be updated during the build without setting the
        // state.
        auto wasHighlighted = context.state("wasHighlighted", std::make_shared<bool>(p.highlighted));
        const bool lightChanged = *wasHighlighted.get() != p.highlighted;
        *wasHighlighted.get() = p.highlighted;
        // The highlight wins over the pointer, so a highlight ending under the pointer fades to
        // the hover colour, not to clear.
        const Color target = p.highlighted ? Ink::controlHover : p.hovered ? Ink::card : Color::clear();
        const Color fill = context.animatedColor("fill", target, Animation::easeOut(lightChanged ? 0.3 : 0.12));
        return Fill(Shape::roundedRectangle(8), fill);
    });
}

// The kind keeps a word and a replacement of the same spelling apart, and the term keeps two
// replacements of one spelling apart: "teh" replaced with "the" gives "alias:teh", a line break,
// then "the". The list and the scroll request must both use this function, or the scroll would
// look for a row that does not exist.
std::string rowID(const VocabularyRow& row) { return (row.kind == VocabularyRow::Kind::word ? "word:" : "alias:") + row.text + "\n" + row.term; }

// The help doubles as the spoken label, because the title may hold key symbols that say little
// when read aloud.
View hint(std::string title, std::string help, std::function<void()> action) {
    return Button(std::move(action),
                  Text(std::move(title)).font(TypeScale::caption).foregroundColor(Ink::tertiary).padding(EdgeInsets{2, 6, 2, 6}).background(
                      Fill(Shape::roundedRectangle(5), Ink::control)))
        .fixedSize()
        .help(help)
        .accessibilityLabel(help);
}

// The field background: lit while the field has the focus, rimmed brighter under the pointer.
View fieldChrome(View row, bool focused, bool hovering) {
    const Shape shape = Shape::roundedRectangle(8);
    return row.padding(EdgeInsets{0, 8, 0, 8})
        .frame(FrameSpec().maxWidth(infinity).minHeight(30).maxHeight(30))
        .background(ZStack({Fill(shape, focused ? Ink::control : Ink::card), StrokeBorder(shape, focused || hovering ? Ink::faint : Ink::ghost)}))
        .contentShape(shape);
}

// Filled by position in inputField and replacementField, so the order of the fields matters, above
// all of the three strings at the start.
struct FieldSpec {
    std::string placeholder;
    std::string accessibilityLabel;
    std::string text;
    std::function<void(std::string)> onChange;
    std::function<void()> onSubmit;
    std::function<void(bool)> onFocusChange;
    bool focused = false;
    // Returns true when it has dealt with the key, false to let the key go on.
    std::function<bool(const KeyPress&)> keys;
};

// One text field, live, or in an offscreen render its text (the placeholder, faded, when empty).
View textField(const FieldSpec& spec, bool offscreen) {
    // The offscreen text is plain: none of the handlers in the spec are attached.
    if (offscreen)
        return Text(spec.text.empty() ? spec.placeholder : spec.text)
            .font(TypeScale::body)
            .foregroundColor(spec.text.empty() ? Ink::tertiary : Ink::primary)
            .lineLimit(1)
            .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
    TextFieldOptions options;
    options.onSubmit = spec.onSubmit;
    options.onFocusChange = spec.onFocusChange;
    options.focused = spec.focused;
    options.accessibilityLabel = spec.accessibilityLabel;
    return TextField(spec.placeholder, spec.text, spec.onChange, options)
        .font(TypeScale::body)
        .foregroundColor(Ink::primary)
        .onKeyPress(spec.keys);
}

// Where the focus went, for the editor; leaving a field forgets it only while it was there.
std::function<void(bool)> focusReport(VocabularyEditor* e, Field field) {
    // The test on leaving guards against the order of the two reports. When the focus moves from
    // input to replacement and the replacement's "on" comes first, the editor already holds
    // replacement; the input's late "off" then finds a different field and must not clear it.
    return [e, field](bool on) {
        if (on) e->setFocus(field);
        else if (e->focus() == field) e->setFocus(std::nullopt);
    };
}

// Draws the vocabulary half of the screen for one build. It holds references to the view and the
// snapshot, so it must not be kept or captured by a handler.
struct Parts {
    const VocabularyView& view;
    VocabularyEditor* editor;
    const Shown& shown;
    bool offscreen;
    // Handlers copy this pointer, so the state stays reachable after Parts is gone.
    std::shared_ptr<State<bool>> hoveringField;

    View vocabularyHeading() const {
        VocabularyEditor* e = editor;
        // The view's own home comes first, then the environment's; with neither it is empty and
        // the path is shown in full.
        const std::string home = view.home ? *view.home : std::getenv("HOME") ? std::getenv("HOME") : "";
        const std::string path = view.library ? VocabularyView::displayPath((view.library->store().root / "vocabulary.md").string(), home) : "";
        return PersonalizeHeading{"Vocabulary",
                                  HStack({SymbolImage("info.circle")
                                              .font(TypeScale::glyph)
                                              .foregroundColor(Ink::tertiary)
                                              .help(std::string(VocabularyView::infoText))
                                              .accessibilityLabel(std::string(VocabularyView::infoText)),
                                          Text(path).font(TypeScale::caption).foregroundColor(Ink::faint).lineLimit(1).truncationMode(TruncationMode::middle),
                                          GlyphButton{"doc.text", "Open vocabulary.md in your editor", [e] { e->file().openInEditor(); }}},
                                         VerticalAlignment::center, 4)};
    }

    View fieldRow(std::vector<View> items) const {
        // Copied out of the view, because the tap comes when this object no longer exists.
        auto typing = view.onWantsTyping;
        auto hovering = hoveringField;
        return HStack(std::move(items), VerticalAlignment::center, 6)
            .onTapGesture([typing] { if (typing) typing(); })
            .onHover([hovering](bool on) { hovering->set(on); });
    }

    // Return submits through the field, while the key handler adds Ctrl-Return and Escape. Whether
    // the view is showing is fixed at build time; the replacement mode and the file's problem are
    // asked of the editor when the key arrives, so a press before the next build still meets the
    // current mode.
    View inputField() const {
        VocabularyEditor* e = editor;
        const bool focused = shown.focus == Field::input;
        FieldSpec spec{"New word or replacement", "New word or replacement", shown.draft,
                       [e](std::string text) { e->setDraft(std::move(text)); },
                       [e] { e->submitInput(); },
                       focusReport(e, Field::input),
                       focused,
                       [e, showing = view.isShowing](const KeyPress& key) {
                           // Ctrl-Return begins a replacement while the panel shows the view.
                           if (key.key == Key::enter && key.control) {
                               // The key counts as handled even when no replacement may begin, so
                               // a refused Ctrl-Return is not passed on as a plain Return.
                               if (showing && !e->replacing() && !e->file().problem()) e->beginReplace();
                               return true;
                           }
                           // Taken only in replacement mode; otherwise Escape is reported as
                           // unhandled.
                           if (key.key == Key::escape && e->replacing()) {
                               e->cancelReplace();
                               return true;
                           }
                           return false;
                       }};
        std::vector<View> items{textField(spec, offscreen)};
        // In replacement mode these two give way to the Save and Esc hints of the second field.
        if (!shown.replacing) {
            items.push_back(hint("Add word \u21A9", "Add as a word", [e] { e->submitWord(); }));
            items.push_back(hint(withKeyNames("Replace with\u2026 \u2318\u21A9"), "Replace this spelling with another", [e] { e->beginReplace(); }));
        }
        return fieldChrome(fieldRow(std::move(items)), focused, hoveringField->get());
    }

    View replacementField() const {
        VocabularyEditor* e = editor;
        const bool focused = shown.focus == Field::replacement;
        FieldSpec spec{"Replace with\u2026", "Replace with", shown.replacement,
                       [e](std::string text) { e->setReplacement(std::move(text)); },
                       [e] { e->submitReplacement(); },
                       focusReport(e, Field::replacement),
                       focused,
                       [e](const KeyPress& key) {
                           // The same Escape rule as in the input field, so cancelling works from
                           // whichever field has the focus.
                           if (key.key != Key::escape || !e->replacing()) return false;
                           e->cancelReplace();
                           return true;
                       }};
        return fieldChrome(fieldRow({SymbolImage("arrow.turn.down.right")
                                         .font(TypeScale::glyph.withWeight(FontWeight::semibold))
                                         .foregroundColor(Ink::tertiary)
                                         .accessibilityHidden(),
                                     textField(spec, offscreen), hint("Save \u21A9", "Save the replacement", [e] { e->submitReplacement(); }),
                                     hint("Esc", "Cancel the replacement", [e] { e->cancelReplace(); })}),
                           focused, hoveringField->get());
    }

    // Reads the problem without checking it, so call this only when one is set, as vocabularyInput
    // does.
    View problemLine() const {
        return HStack({SymbolImage("lock.fill").font(TypeScale::glyph).foregroundColor(Ink::honey).accessibilityHidden(),
                       Text(*shown.problem).font(TypeScale::rowBody).foregroundColor(Ink::secondary).fixedSize(false, true).layoutPriority(1)},
                      VerticalAlignment::center, 6)
            .padding(EdgeInsets{6, 8, 6, 8})
            .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
            .background(Fill(Shape::roundedRectangle(8), Ink::honey.opacity(0.08)))
            .accessibilityElement(AccessibilityChildren::combine);
    }

    View vocabularyInput() const {
        std::vector<View> items{vocabularyHeading()};
        // A problem with the file leaves nothing to type into: both fields and the inline message
        // are replaced by one line.
        if (shown.problem) {
            items.push_back(problemLine());
        } else {
            items.push_back(inputField());
            if (shown.replacing) items.push_back(replacementField());
            if (shown.inlineProblem)
                items.push_back(Text(withKeyNames(*shown.inlineProblem)).font(TypeScale::caption).foregroundColor(Ink::honey).accessibilityAddTraits(AccessibilityTrait::staticText));
        }
        return VStack(std::move(items), HorizontalAlignment::leading, 6);
    }

    View removeButton(const VocabularyRow& row, bool hovered) const {
        VocabularyEditor* e = editor;
        // The button is part of the row even when the pointer is elsewhere, merely transparent, so
        // the text does not shift when it appears. It is hidden from accessibility because the row
        // offers its own Remove action.
        View button = Button([e, row] { e->remove(row); },
                             SymbolImage("xmark").font(TypeScale::glyph.withWeight(FontWeight::semibold)).foregroundColor(Ink::secondary).frame(18, 18))
                          .help(VocabularyEditor::removeHelp(row))
                          .accessibilityHidden()
                          .opacity(hovered ? 1 : 0);
        // Transparency alone would leave it clickable, so hits are turned off unless the row is
        // hovered and the file has no problem.
        return hovered && !shown.problem ? button : button.allowsHitTesting(false);
    }

    // Takes the whole list, not just the row, to count the replacements that belong to the word
    // and name that number in the question.
    View confirmation(const VocabularyRow& row, const std::vector<VocabularyRow>& rows) const {
        VocabularyEditor* e = editor;
        return HStack({Text(VocabularyEditor::confirmationText(row.text, VocabularyEditor::aliasCount(rows, row.text)))
                           .font(TypeScale::rowBody)
                           .foregroundColor(Ink::primary)
                           .lineLimit(1)
                           .truncationMode(TruncationMode::middle)
                           .layoutPriority(1),
                       Spacer(4), personalizePill("Remove", true, [e] { e->confirmRemoval(); }),
                       personalizePill("Cancel", false, [e] { e->cancelRemoval(); })},
                      VerticalAlignment::center, 6);
    }

    View rowView(const VocabularyRow& row, const std::vector<VocabularyRow>& rows) const {
        VocabularyEditor* e = editor;
        // An empty optional equals no row, so with nothing hovered or highlighted these are false.
        const bool hovered = shown.hovered == row;
        const bool highlighted = shown.highlighted == row;
        const bool isWord = row.kind == VocabularyRow::Kind::word;
        const Shape plate = Shape::roundedRectangle(8);
        // Gives the normal row and the removal question the same frame, plate and hover handling.
        // It captures by reference and is used within this call only; the hover handler inside
        // takes its own copy of the row.
        const auto framed = [&](View content) {
            return content.frame(FrameSpec().minHeight(28))
                .padding(EdgeInsets{0, 8, 0, 8})
                .background(rowPlate({highlighted, hovered}))
                .contentShape(plate)
                .onHover([e, row](bool inside) { e->hover(row, inside); });
        };
        // The question stands in the row with its own buttons.
        if (isWord && shown.confirming && platform::caseFolded(*shown.confirming) == platform::caseFolded(row.text))
            return framed(confirmation(row, rows)).accessibilityElement(AccessibilityChildren::contain);
        View content;
        if (isWord) {
            content = HStack({Text(row.text).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1), Spacer(4), removeButton(row, hovered)},
                             VerticalAlignment::center, 6);
        } else {
            content = HStack({Text(row.text).font(TypeScale::rowTitle).foregroundColor(Ink::secondary).lineLimit(1),
                              SymbolImage("arrow.right").font(TypeScale::micro).foregroundColor(Ink::faint).accessibilityHidden(),
                              Text(row.term).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1), Spacer(4),
                              removeButton(row, hovered)},
                             VerticalAlignment::center, 6);
        }
        // The arrow is hidden from accessibility, so the label says it in words: "teh, replaced
        // with the".
        const std::string label = isWord ? row.text : row.text + ", replaced with " + row.term;
        // A normal row is combined into one spoken element, whereas the removal question above
        // keeps its children separate so that its two buttons can be reached.
        return framed(content)
            .accessibilityElement(AccessibilityChildren::combine)
            .accessibilityLabel(label)
            .accessibilityAction("Remove", [e, row] { e->remove(row); });
    }

    View list(const std::vector<VocabularyRow>& rows) const {
        if (rows.empty()) {
            // Returns an empty view, which body leaves out of the table, so no gap opens where the
            // list would be and the problem line speaks alone.
            if (shown.problem) return {};
            return Text(std::string(VocabularyView::emptyText)).font(TypeScale::rowBody).foregroundColor(Ink::tertiary);
        }
        std::vector<View> views;
        for (const auto& row : rows) views.push_back(rowView(row, rows).id(rowID(row)));
        return VStack(std::move(views), HorizontalAlignment::leading, 0);
    }
};

}  // namespace

View VocabularyView::body() const {
    return Component<VocabularyView>("VocabularyView", *this, [](const VocabularyView& view, ViewContext& context) {
        const bool offscreen = context.environment(offscreenRender);
        const bool live = !offscreen;
        // Must not be null: it is used below without a check.
        Library* library = view.library;

        // The editor lives as long as the view, made on first use over the store's file.
        auto holder = context.state("editor", std::make_shared<std::shared_ptr<VocabularyEditor>>());
        std::shared_ptr<VocabularyEditor>& editor = *holder.get();
        // An editor given by the view counts on the first build only; after that the one in the
        // holder stays, even if the view is built again with another. The holder is a pointer to a
        // pointer so that it can be filled here without setting the state.
        if (!editor) editor = view.editor ? view.editor : std::make_shared<VocabularyEditor>(std::make_shared<VocabularyFileModel>(library->store().root));
        // Editor and file are observed separately, because the snapshot draws on both: the text
        // and the problem come from the file, the rest from the editor.
        context.observe(*editor);
        context.observe(editor->file());
        // The library for the model inventory's states and the note rows of a person's page.
        context.observe(*library);
        PeopleModel& people = library->people();
        context.observe(people);
        auto hoveringField = std::make_shared<State<bool>>(context.state("hoveringField", false));
        // Held through a pointer because a copied claim would give Escape back as soon as the copy
        // was destroyed. The spare one made on later builds holds nothing, so dropping it has no
        // effect.
        auto escape = context.state("escape", std::make_shared<EscapeClaim>());

        const Shown shown = shownState(*editor);
        // A plain pointer is enough for the handlers, since the holder in the component's state
        // keeps the editor alive.
        VocabularyEditor* e = editor.get();
        Parts parts{view, e, shown, offscreen, hoveringField};

        std::vector<View> screen{
            HStack({View(LibraryPlate::symbol("character.book.closed.fill", Ink::primary, LibraryPlate::Style::neutral, 32)).font(TypeScale::titleGlyph),
                    Text("Personalize").font(TypeScale::title).foregroundColor(Ink::primary).accessibilityAddTraits(AccessibilityTrait::heading)},
                    VerticalAlignment::center, 10)};
        if (const auto person = people.openPerson()) {
            // Both groups are looked up together, so the page finds the rows of named and
            // recognised notes in one map.
            std::vector<std::string> ids = person->named;
            ids.insert(ids.end(), person->recognised.begin(), person->recognised.end());
            screen.push_back(RowStack(12, {PersonPage{&people, *person, library->rowModels(ids), view.onOpenNote, view.onWantsTyping}}));
        } else {
            screen.push_back(parts.vocabularyInput());
            std::optional<ScrollRequest> scroll;
            // Brings the highlighted row to the middle; without a highlight there is no request
            // and the list stays where the user left it.
            if (shown.highlighted) scroll = ScrollRequest{rowID(*shown.highlighted), ScrollRequest::Placement::center, editor->flashes(), Animation::easeOut(0.2)};
            std::vector<View> table;
            // The rows are parsed afresh from the snapshot's text, so they match the file as this
            // build saw it.
            if (View list = parts.list(VocabularyRow::rows(shown.markdown)); !list.isEmpty()) table.push_back(list);
            table.push_back(PeopleView{&people, &library->models(), view.onWantsTyping});
            screen.push_back(RowStack(18, std::move(table), scroll));
        }

        // Coming on screen, being shown and hidden again, a person asked for, the replacement
        // mode holding Escape: each runs once per change.
        PeopleModel* p = &people;
        // Opens the person asked for and then clears the request, so it does not reopen them
        // later. The question goes first, or one about the previous person could stand on the new
        // page. When the screen appears, two watchers may both run this with the same captured id;
        // the second run just sets the same person again.
        auto openPending = [p, pending = view.pendingPersonID, set = view.setPendingPersonID] {
            if (!pending) return;
            p->setQuestion(std::nullopt);
            p->setOpenPersonID(pending);
            if (set) set(std::nullopt);
        };
        std::vector<View> watchers{
            WhenShown("appeared", [openPending, e, live, p, library] {
                openPending();
                // An offscreen render goes no further: it neither reloads the file nor refreshes
                // the people.
                if (!live) return;
                e->file().reload();
                e->file().arm();
                p->setOnNotesChanged([library] { library->refresh(); });
                p->refresh();
            }),
            WhenShown(view.isShowing ? "showing" : "hidden", [e, live, p, showing = view.isShowing] {
                if (showing) {
                    if (!live) return;
                    // Read again on each showing, since the file can be edited outside the screen
                    // while it is hidden.
                    e->file().reload();
                    p->refresh();
                    return;
                }
                // Hiding withdraws what was half decided, the replacement and both kinds of
                // question, and stops playback. The open person is not closed here, so their page
                // is still there on return.
                e->cancelReplace(false);
                e->cancelRemoval();
                p->setQuestion(std::nullopt);
                p->stopPlaying();
            }),
            WhenShown("person:" + view.pendingPersonID.value_or(""), openPending),
            WhenShown(shown.replacing ? "replacing" : "not replacing", [replacing = shown.replacing, claim = escape.get(), e] {
                // Only a claim made here is given back.
                claim->hold(replacing);
            }),
        };
        // The watchers go into the background because, as members of the column, each would add
        // another 12-point gap.
        return VStack(std::move(screen), HorizontalAlignment::leading, 12).background(ZStack(std::move(watchers)));
    });
}

}  // namespace quillbay
