/*
 * Builds the people part of the Personalize screen from PeopleModel: voices waiting for a name,
 * the recognition switch, the known people, and the scan and delete controls. PeopleView::body
 * observes the model and reads everything from it, while button actions call back into it, so
 * nearly all state lives there. Only hovering, the typed name and the field's focus belong to
 * single rows. The model holds one open question at a time, and the recognition card and the
 * actions area each show the kind that concerns them. Actions keep raw pointers to the model,
 * which must therefore outlive the views.
 */
#include "quillbay/people/view/people-view.hpp"

#include <cmath>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/progress-bar.hpp"
#include "quillbay/design/settings-blocks.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "tarnwick/voices/voice-people-copy.hpp"
#include "transcription/model-inventory.hpp"
#include "quillbay/people/model/people-texts.hpp"

namespace quillbay {

using namespace platform::ui;
using settings::Caption;
using settings::ModelRow;
using settings::PlateTone;
using settings::ToggleCard;
namespace copy = tarnwick::VoicePeopleCopy;

// The prominent form marks the answer that carries out a question, Turn on or Delete; Cancel and
// the standing buttons use the plain one.
View personalizePill(std::string title, bool prominent, std::function<void()> action, bool disabled) {
    return Button(std::move(action), Text(std::move(title)), PillButton{prominent, std::nullopt, false, PillButton::PressTreatment::darken})
        .disabled(disabled);
}

View personalizeCard(View rows) { return settings::settingsCard(rows.padding(2)); }

// An enabled button is returned as it is; a disabled one is both dimmed to 0.4 and closed to
// clicks, so its look and its behaviour agree.
View disabledGlyph(LibraryGlyphButton button, bool disabled) {
    if (!disabled) return button;
    return View(button).opacity(0.4).disabled(true);
}

View PersonalizeHeading::body() const {
    std::vector<View> row{Text(title).font(TypeScale::label).foregroundColor(Ink::tertiary).fixedSize().accessibilityAddTraits(AccessibilityTrait::heading)};
    // An empty trailing view is left out, so the row then holds the title alone.
    if (!trailing.isEmpty()) row.push_back(trailing);
    return HStack(std::move(row), VerticalAlignment::center, 4).padding(EdgeInsets{0, 2, 0, 2});
}

namespace {

const Animation hoverEase = Animation::easeOut(0.12);

// One known person: name, a subtitle made from the counts of named and recognised entries, and a
// chevron. The row decides nothing about opening; it calls onOpen, which the list supplies.
struct PersonRow {
    tarnwick::PersonSummary summary;
    std::function<void()> onOpen;

    View body() const {
        return Component<PersonRow>("PersonRow", *this, [](const PersonRow& row, ViewContext& context) {
            auto hovering = context.state("hovering", false);
            const Shape plate = Shape::roundedRectangle(8, CornerStyle::continuous);
            // Hovering fades the plate between clear and the card colour over 0.12 seconds instead
            // of switching it.
            const Color fill = context.animatedColor("fill", hovering.get() ? Ink::card : Color::clear(), hoverEase);
            // The subtitle has the higher layout priority, so in a narrow panel a long name is cut
            // short before the counts are.
            View label = HStack({Text(row.summary.person.name).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1),
                                 Spacer(4),
                                 Text(copy::personSubtitle(static_cast<std::int64_t>(row.summary.named.size()),
                                                           static_cast<std::int64_t>(row.summary.recognised.size())))
                                     .font(TypeScale::caption.withMonospacedDigits())
                                     .foregroundColor(Ink::tertiary)
                                     .lineLimit(1)
                                     .layoutPriority(1),
                                 SymbolImage("chevron.right").font(TypeScale::chevron).foregroundColor(Ink::faint).accessibilityHidden()},
                                VerticalAlignment::center, 8)
                             .frame(FrameSpec().minHeight(28))
                             .padding(EdgeInsets{0, 6, 0, 6})
                             .background(Fill(plate, fill))
                             .contentShape(plate);
            // The parts are combined into one accessibility element, so the name and the counts
            // are read together as a single button.
            return Button(row.onOpen, label)
                .onHover([hovering](bool on) { hovering.set(on); })
                .accessibilityElement(AccessibilityChildren::combine)
                .accessibilityHint("Shows their notes");
        });
    }
    operator View() const { return body(); }
};

// One unnamed voice: play button, how much was heard, a name field and the button that submits it.
// Playing, missing audio and naming in progress come from the model by voice id, while the typed
// name and the focus are the row's own state.
struct UnknownVoiceRow {
    PeopleModel* model = nullptr;
    tarnwick::UnknownVoice voice;
    std::function<void()> onWantsTyping;

    View body() const {
        return Component<UnknownVoiceRow>("UnknownVoiceRow", *this, [](const UnknownVoiceRow& row, ViewContext& context) {
            PeopleModel* model = row.model;
            const tarnwick::UnknownVoice& voice = row.voice;
            const std::string id = voice.id();
            auto name = context.state("name", std::string());
            auto focused = context.state("focused", false);
            const bool offscreen = context.environment(offscreenRender);
            // The model holds one playing id and one id without audio, but a set of ids being
            // named, so several rows can be naming at once.
            const bool playing = model->playingVoiceID() == id;
            const bool noAudio = model->noAudioVoiceID() == id;
            const bool naming = model->namingVoiceIDs().contains(id);
            const bool blank = platform::trimmingWhitespaceAndNewlines(name.get()).empty();

            // Shared by Return in the field and the name button, so both follow the same rule: a
            // name of nothing but whitespace is ignored. Trimming serves only this test; nameVoice
            // receives the text as typed.
            auto submit = [model, voice, name] {
                if (platform::trimmingWhitespaceAndNewlines(name.get()).empty()) return;
                model->nameVoice(voice, name.get());
            };
            // Missing audio is tested before playing, so its label wins if both hold for the
            // voice.
            const std::string playLabel(noAudio ? copy::whoIsThisNoAudio : playing ? copy::whoIsThisStop : copy::whoIsThisPlay);
            std::vector<View> items{
                disabledGlyph(LibraryGlyphButton{playing ? "stop.fill" : "play.fill", playLabel, std::nullopt,
                                                 [model, voice] { model->togglePlaying(voice); }},
                              noAudio),
                Text(copy::heard(static_cast<std::int64_t>(voice.notes.size()), voice.seconds))
                    .font(TypeScale::rowBody.withMonospacedDigits())
                    .foregroundColor(Ink::secondary)
                    .lineLimit(1)
                    .layoutPriority(1)};
            // The reason is also written out in the row, since the dimmed play button alone
            // wouldn't explain itself.
            if (noAudio) items.push_back(Text(std::string(copy::whoIsThisNoAudio)).font(TypeScale::caption).foregroundColor(Ink::tertiary).fixedSize());
            items.push_back(Spacer(4));

            const Shape chrome = Shape::roundedRectangle(8, CornerStyle::continuous);
            View content;
            // An offscreen render gets plain text with the field's placeholder in place of a live
            // text field, and whatever was typed isn't drawn.
            if (offscreen) {
                content = Text(std::string(copy::whoIsThisNameField))
                              .font(TypeScale::rowBody)
                              .foregroundColor(Ink::tertiary)
                              .lineLimit(1)
                              .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
            } else {
                TextFieldOptions options;
                options.onSubmit = submit;
                options.onFocusChange = [focused](bool on) { focused.set(on); };
                // Focus runs both ways: the field reports changes through onFocusChange, and the
                // stored value is handed back on the next build.
                options.focused = focused.get();
                options.accessibilityLabel = std::string(copy::whoIsThisNameField);
                content = TextField(std::string(copy::whoIsThisNameField), name.get(), [name](std::string text) { name.set(std::move(text)); },
                                    options)
                              .font(TypeScale::rowBody)
                              .foregroundColor(Ink::primary);
                // While the name is being applied the field takes no clicks, and the button below
                // is disabled for the same time, so the voice isn't submitted twice from there.
                if (naming) content = content.allowsHitTesting(false);
            }
            // Offscreen renders never show the focused look, whatever the state says.
            const bool lit = focused.get() && !offscreen;
            // The tap is taken on the whole 104 by 26 box, padding included, and tells the owner
            // that the user wants to type. The callback may be empty, hence the test.
            items.push_back(content.padding(EdgeInsets{0, 8, 0, 8})
                                .frame(104, 26)
                                .background(ZStack({Fill(chrome, lit ? Ink::control : Ink::card), StrokeBorder(chrome, lit ? Ink::faint : Ink::ghost)}))
                                .contentShape(chrome)
                                .onTapGesture([typing = row.onWantsTyping] { if (typing) typing(); }));
            View nameButton = personalizePill(std::string(copy::whoIsThisNameButton), false, submit, naming).help("Name this voice in every note it is heard in");
            // With a blank name the button only looks inactive; a press still reaches submit,
            // which returns. Naming is excepted because the whole row is dimmed then, and two
            // factors of 0.5 would leave the button at 0.25.
            if (blank && !offscreen && !naming) nameButton = nameButton.opacity(0.5);
            items.push_back(nameButton);
            View result = HStack(std::move(items), VerticalAlignment::center, 8)
                              .frame(FrameSpec().minHeight(28))
                              .padding(EdgeInsets{2, 6, 2, 6});
            return naming ? result.opacity(0.5) : result;
        });
    }
    operator View() const { return body(); }
};

// The section of unnamed voices. The caller shows it only while recognition is on and there is at
// least one unknown voice; the caption follows whether the model lists only voices heard twice or
// those from any note.
View whoIsThis(PeopleModel& model, const std::function<void()>& onWantsTyping) {
    const std::string_view caption = model.listsOnlyVoicesHeardTwice() ? copy::whoIsThisCaption : copy::whoIsThisCaptionAnyNote;
    std::vector<View> column{PersonalizeHeading{std::string(copy::whoIsThisTitle)},
                             View(Caption{std::string(caption), Ink::tertiary}).padding(EdgeInsets{0, 2, 0, 2})};
    // The shown voices may be fewer than all unknown ones, so the card is left out when there are
    // none to show, even though the section itself is up.
    const auto shown = model.shownUnknownVoices();
    if (!shown.empty()) {
        std::vector<View> rows;
        // Keyed by the voice's id rather than its position, because each row holds a half-typed
        // name that must stay with its voice when the list changes.
        for (const auto& voice : shown) rows.push_back(View(UnknownVoiceRow{&model, voice, onWantsTyping}).id(voice.id()));
        column.push_back(personalizeCard(VStack(std::move(rows), HorizontalAlignment::leading, 0)));
    }
    if (model.offersShowAll()) {
        PeopleModel* m = &model;
        // The count is that of all unknown voices, not of those hidden: with 9 unknown and 4
        // shown, the button is given 9.
        const std::string title = model.showsAllUnknownVoices() ? std::string(copy::whoIsThisShowFewer)
                                                                 : copy::whoIsThisShowAll(static_cast<std::int64_t>(model.unknownVoices().size()));
        column.push_back(Button([m] { m->setShowsAllUnknownVoices(!m->showsAllUnknownVoices()); },
                                Text(title)
                                    .font(TypeScale::caption.withMonospacedDigits())
                                    .foregroundColor(Ink::tertiary)
                                    .fixedSize()
                                    .padding(EdgeInsets{2, 0, 2, 0})
                                    .contentShape(Shape::rectangle()))
                             .padding(EdgeInsets{0, 2, 0, 2}));
    }
    return VStack(std::move(column), HorizontalAlignment::leading, 6);
}

// The recognition switch with at most one detail beneath it. An open question about enabling comes
// first; otherwise, while recognition is on, the model's download may show.
View recognitionCard(PeopleModel& model, transcription::ModelInventory* models) {
    PeopleModel* m = &model;
    View detail;
    const auto& question = model.question();
    if (question && question->kind == PeopleModel::Question::Kind::enable) {
        // Turn on needs the model inventory and does nothing without one; Cancel just drops the
        // question.
        detail = VStack({Caption{copy::explanation(PeopleView::device), Ink::secondary},
                         HStack({personalizePill("Turn on", true, [m, models] { if (models) m->confirmEnable(*models); }),
                                 personalizePill("Cancel", false, [m] { m->setQuestion(std::nullopt); })},
                                VerticalAlignment::center, 4)},
                        HorizontalAlignment::leading, 8);
    } else if (model.enabled() && models) {
        using Kind = transcription::ModelState::Kind;
        // Only a running or failed download is worth a row, the failed one so that it can be
        // started again. In other states the detail stays empty.
        const auto state = models->state(transcription::ModelFeature::speakerRecognition);
        if (state.kind == Kind::downloading || state.kind == Kind::failed)
            detail = ModelRow{"Speaker recognition", "Names people by voice", state,
                              [models] { models->startDownload(transcription::ModelFeature::speakerRecognition); }};
    }
    // The switch shows the model's enabled state, not the click, so it reads off for as long as
    // the model does, even with the question open.
    return ToggleCard{"person.wave.2.fill", PlateTone::accent(Ink::sky), std::string(copy::switchTitle), copy::caption(PeopleView::device),
                      model.enabled(), [m](bool on) { m->setEnabled(on); }, true, detail};
}

// Offers the scan while idle, and progress with a Stop button while one runs, whether the model
// has its own scan or only knows that the service is scanning.
View scanControl(PeopleModel& model) {
    PeopleModel* m = &model;
    const auto& scan = model.scan();
    if (!scan && !model.serviceScanning()) {
        // Disabled only once loading has finished and nothing is pending; before that, a count of
        // zero doesn't yet mean there is nothing to scan.
        std::vector<View> row{personalizePill(std::string(copy::scanButton), false, [m] { m->startScan(); },
                                              model.loaded() && model.pendingScanCount() == 0)
                                  .help("Fingerprint the voices in recordings made before this was on")};
        if (model.pendingScanCount() >= 1)
            row.push_back(Text(copy::toScan(model.pendingScanCount())).font(TypeScale::caption).foregroundColor(Ink::tertiary).lineLimit(1).fixedSize());
        return HStack(std::move(row), VerticalAlignment::center, 8);
    }
    // When only the service reports scanning there are no figures, so the bar stands at 0 of 0 and
    // Stop is disabled.
    const std::int64_t done = scan ? scan->done : 0, total = scan ? scan->total : 0;
    // A total of zero gives an empty bar instead of a division by zero; 3 of 12 gives 0.25.
    const double fraction = total < 1 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
    return HStack({personalizePill(model.stopping() ? "Stopping\u2026" : "Stop", false, [m] { m->stopScan(); }, model.stopping() || !scan),
                   View(ProgressBar{fraction, Ink::sage, Ink::control}).frame(56, 4),
                   Text(copy::scanning(done, total)).font(TypeScale::caption.withMonospacedDigits()).foregroundColor(Ink::tertiary).lineLimit(1).fixedSize()},
                  VerticalAlignment::center, 8)
        .accessibilityElement(AccessibilityChildren::combine);
}

// The bottom row, or in its place the question whether to delete everything. Nothing is deleted
// from the row itself: its button only sets the question, and Delete in the answer calls
// deleteAll.
View actionsArea(PeopleModel& model) {
    PeopleModel* m = &model;
    const auto& question = model.question();
    if (question && question->kind == PeopleModel::Question::Kind::deleteAll)
        return VStack({Text(std::string(copy::deleteAllQuestion)).font(TypeScale::rowBody).foregroundColor(Ink::primary).fixedSize(false, true),
                       HStack({personalizePill("Delete", true, [m] { m->deleteAll(); }),
                               personalizePill("Cancel", false, [m] { m->setQuestion(std::nullopt); })},
                              VerticalAlignment::center, 4)},
                      HorizontalAlignment::leading, 8)
            .padding(8)
            .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
            .background(Fill(Shape::roundedRectangle(10, CornerStyle::continuous), Ink::card));
    std::vector<View> row;
    // Scanning depends on recognition being on, but deletion doesn't, so stored voices can still
    // be removed after it was turned off.
    if (model.enabled()) row.push_back(scanControl(model));
    row.push_back(Spacer(4));
    row.push_back(personalizePill(std::string(copy::deleteAllButton), false, [m] { m->setQuestion(PeopleModel::Question::deleteAll()); })
                      .help(people::texts::deleteEverythingHelp));
    return HStack(std::move(row), VerticalAlignment::center, 8).padding(EdgeInsets{2, 0, 0, 0});
}

}  // namespace

View PeopleView::body() const {
    return Component<PeopleView>("PeopleView", *this, [](const PeopleView& view, ViewContext& context) {
        PeopleModel& model = *view.model;
        context.observe(model);
        PeopleModel* m = &model;
        // Tests all unknown voices rather than the shown ones, and also decides below whether
        // playback has to stop.
        const bool whoShown = model.enabled() && !model.unknownVoices().empty();
        std::vector<View> parts;
        if (whoShown) parts.push_back(whoIsThis(model, view.onWantsTyping));

        std::vector<View> people{PersonalizeHeading{"People"}, recognitionCard(model, view.models)};
        // With recognition off no list appears. With it on, people are listed if there are any,
        // and the text for an empty list waits until loading is done, so that it doesn't appear
        // too early.
        if (model.enabled()) {
            if (!model.summaries().empty()) {
                std::vector<View> rows;
                for (const auto& summary : model.summaries())
                    rows.push_back(View(PersonRow{summary, [m, id = summary.person.id] { m->setOpenPersonID(id); }}).id(summary.person.id));
                people.push_back(personalizeCard(VStack(std::move(rows), HorizontalAlignment::leading, 0)));
            } else if (model.loaded()) {
                people.push_back(Text(std::string(copy::empty)).font(TypeScale::rowBody).foregroundColor(Ink::tertiary).padding(EdgeInsets{4, 2, 4, 2}));
            }
        }
        // Added whatever the state, so the delete button is there even with recognition off and no
        // people listed.
        people.push_back(actionsArea(model));
        parts.push_back(VStack(std::move(people), HorizontalAlignment::leading, 6));
        // The clip stops when the voices leave the screen.
        return VStack(std::move(parts), HorizontalAlignment::leading, 18).background(WhenShown(whoShown ? "voices" : "no voices", [m, whoShown] {
            if (!whoShown) m->stopPlaying();
        }));
    });
}

}  // namespace quillbay
