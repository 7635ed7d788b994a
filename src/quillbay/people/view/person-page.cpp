/*
 * Builds one person's page as a single component: a header with an editable name, then at most one
 * question card, then the notes grouped by how the name got there. The people model owns the
 * question, and its kind decides which card stands; the page itself keeps just the typed name and
 * the focus. Submitting the field calls requestRename, while the rename itself is called from the
 * card's button with the name stored in the question. Handlers capture the model pointer, ids and
 * state handles by value, because they run long after the build that made them.
 */
#include "quillbay/people/view/person-page.hpp"

#include <algorithm>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "quillbay/people/view/people-view.hpp"
#include "tarnwick/voices/voice-people-copy.hpp"

namespace quillbay {

using namespace platform::ui;
namespace copy = tarnwick::VoicePeopleCopy;
using Question = PeopleModel::Question;

// Sorts its own copy, so the caller's list keeps its order. The comparison is by text, not by
// number: "9" comes before "10", so newest first holds just for ids whose text sorts by time.
std::vector<std::string> PersonPage::ordered(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end(), std::greater<>());
    return ids;
}

namespace {

// The first character upper-cased, the rest as it is.
std::string capitalisedFirst(const std::string& text) {
    // Needed for more than speed: with an empty text, substr(1) below would start past the end and
    // throw.
    if (text.empty()) return text;
    // Counts the bytes of the first UTF-8 character by taking in the continuation bytes, those of
    // the form 10xxxxxx. For "élan" the bytes are C3 A9 6C and so on: A9 continues, 6C does not,
    // so length is 2.
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    // The two pieces are joined instead of overwritten in place, so the upper-cased character may
    // take a different number of bytes.
    return platform::uppercased(std::string_view(text).substr(0, length)) + text.substr(length);
}

View questionCard(std::string text, std::vector<View> buttons) {
    return VStack({Text(std::move(text)).font(TypeScale::rowBody).foregroundColor(Ink::primary).fixedSize(false, true),
                   HStack(std::move(buttons), VerticalAlignment::center, 4)},
                  HorizontalAlignment::leading, 8)
        .padding(8)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(Fill(Shape::roundedRectangle(10, CornerStyle::continuous), Ink::card));
}

// A note without a library row still gets its line: the id stands in for the title, the time is
// left out and the open button is disabled.
View noteRow(const PersonPage& page, const std::string& id, bool recognised) {
    PeopleModel* model = page.model;
    const auto found = page.rows.find(id);
    // Points into page.rows and serves this build only; the handlers below copy the id instead.
    const LibraryRowModel* row = found == page.rows.end() ? nullptr : &found->second;
    std::vector<View> items{Text(row ? row->title : id).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1).truncationMode(TruncationMode::tail)};
    if (row) items.push_back(Text(row->when).font(TypeScale::caption).foregroundColor(Ink::tertiary).lineLimit(1).fixedSize());
    items.push_back(Spacer(4));
    // The speakers are looked up when the button is pressed, not when the row is built, and each
    // one recognised as this person in the note is undone.
    if (recognised)
        items.push_back(personalizePill("Undo", false, [model, person = page.summary.person.id, id] {
                            for (const std::int64_t speaker : model->recognisedSpeakers(person, id)) model->undo(id, speaker);
                        }).help("Take the name off this note and don't match it there again"));
    // The handler is optional, and calling an empty std::function would throw, hence the test
    // inside.
    items.push_back(disabledGlyph(LibraryGlyphButton{"arrow.up.right", "Open note", std::nullopt, [open = page.onOpenNote, id] {
                                                         if (open) open(id);
                                                     }},
                                  row == nullptr));
    return HStack(std::move(items), VerticalAlignment::center, 8).frame(FrameSpec().minHeight(28)).padding(EdgeInsets{2, 6, 2, 6});
}

View group(const PersonPage& page, std::string_view title, const std::vector<std::string>& ids, bool recognised) {
    std::vector<View> rows;
    // Each row is identified by its note id, not its position, so it stays the same row when a
    // note above it goes away.
    for (const auto& id : PersonPage::ordered(ids)) rows.push_back(noteRow(page, id, recognised).id(id));
    return VStack({PersonalizeHeading{std::string(title)}, personalizeCard(VStack(std::move(rows), HorizontalAlignment::leading, 0))},
                  HorizontalAlignment::leading, 6);
}

}  // namespace

View PersonPage::body() const {
    return Component<PersonPage>("PersonPage", *this, [](const PersonPage& page, ViewContext& context) {
        PeopleModel* model = page.model;
        context.observe(*model);
        const tarnwick::Person& person = page.summary.person;
        // Starts empty; the watcher behind the header puts the stored name in.
        auto name = context.state("name", std::string());
        auto focused = context.state("nameFocused", false);
        const bool offscreen = context.environment(offscreenRender);

        const Shape chrome = Shape::roundedRectangle(8, CornerStyle::continuous);
        View field;
        // An offscreen render reads the stored name directly, so it does not depend on the watcher
        // having filled the state.
        if (offscreen) {
            field = Text(person.name).font(TypeScale::title).foregroundColor(Ink::primary).lineLimit(1).frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
        } else {
            TextFieldOptions options;
            // Captures the state handle, not its text, so the name submitted is the one typed by
            // then.
            options.onSubmit = [model, id = person.id, name] { model->requestRename(id, name.get()); };
            options.onFocusChange = [focused](bool on) { focused.set(on); };
            options.focused = focused.get();
            options.accessibilityLabel = "Name";
            field = TextField("Name", name.get(), [name](std::string text) { name.set(std::move(text)); }, options)
                        .font(TypeScale::title)
                        .foregroundColor(Ink::primary);
        }
        field = field.frame(FrameSpec().maxWidth(infinity).minHeight(30).maxHeight(30))
                    .padding(EdgeInsets{0, 8, 0, 8})
                    .background(Fill(chrome, focused.get() && !offscreen ? Ink::control : Ink::card))
                    .contentShape(chrome)
                    .onTapGesture([typing = page.onWantsTyping] { if (typing) typing(); });

        const View header = HStack({LibraryGlyphButton{"chevron.left", "Back to People", std::nullopt,
                                                       [model] {
                                                           // The question belongs to the model, not to this
                                                           // page, so going back withdraws it before closing
                                                           // the person.
                                                           model->setQuestion(std::nullopt);
                                                           model->setOpenPersonID(std::nullopt);
                                                       }},
                                    field,
                                    personalizePill("Delete person\u2026", false, [model] { model->setQuestion(Question::deletePerson()); })},
                                   VerticalAlignment::center, 8);
        // The field follows the stored name whenever it changes, and on coming on screen.
        std::vector<View> parts{header.background(WhenShown(person.id + "\n" + person.name, [name, stored = person.name] { name.set(stored); }))};

        // Cancelling must reset the field itself. With "Ana" stored and "Anna" typed, the stored
        // name has not changed, so the watcher's key is the same and it would not run again.
        const auto cancelRename = [model, name, stored = person.name] {
            model->setQuestion(std::nullopt);
            name.set(stored);
        };
        if (const auto& question = model->question()) {
            switch (question->kind) {
                // Both kinds are confirmed through the same rename call and differ in wording
                // alone. The name comes from the question, so typing on after the card appears
                // does not change what is confirmed.
                case Question::Kind::rename:
                case Question::Kind::merge: {
                    const bool merge = question->kind == Question::Kind::merge;
                    parts.push_back(questionCard(merge ? copy::mergeQuestion(question->into) : copy::renameQuestion(question->count),
                                                 {personalizePill(merge ? "Merge" : "Rename", true,
                                                                  [model, id = person.id, proposed = question->name] { model->rename(id, proposed); }),
                                                  personalizePill("Cancel", false, cancelRename)}));
                    break;
                }
                // The flag passed to deletePerson is the user's choice: true to remove the names,
                // false to keep them. Cancel leaves the typed name alone, since this question is
                // not about it.
                case Question::Kind::deletePerson:
                    parts.push_back(questionCard(copy::deletePersonQuestion(person.name),
                                                 {personalizePill("Remove them", true, [model, id = person.id] { model->deletePerson(id, true); }),
                                                  personalizePill("Keep names", false, [model, id = person.id] { model->deletePerson(id, false); }),
                                                  personalizePill("Cancel", false, [model] { model->setQuestion(std::nullopt); })}));
                    break;
                // These kinds add no card here, though the question stays set in the model.
                case Question::Kind::enable:
                case Question::Kind::deleteAll: break;
            }
        }
        if (!page.summary.named.empty()) parts.push_back(group(page, copy::namedByYou, page.summary.named, false));
        if (!page.summary.recognised.empty()) parts.push_back(group(page, copy::recognised, page.summary.recognised, true));
        // Empty groups are left out with their headings, so a person with no notes at all gets
        // this line instead.
        if (page.summary.named.empty() && page.summary.recognised.empty())
            parts.push_back(Text(capitalisedFirst(copy::personSubtitle(0, 0))).font(TypeScale::rowBody).foregroundColor(Ink::tertiary).padding(EdgeInsets{0, 2, 0, 2}));
        return VStack(std::move(parts), HorizontalAlignment::leading, 12);
    });
}

}  // namespace quillbay
