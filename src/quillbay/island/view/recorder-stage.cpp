/*
 * Builds the recorder tab from the session's phase. A failed phase shows the failure card alone;
 * in the other phases the record control stays on top while the stage below it cross-fades between
 * idle, requesting, recording, saving and saved. Each live part follows a small comparable slice
 * of the session, so a change redraws the parts whose slice differs and leaves the rest. Callbacks
 * that act on the session lock a weak pointer when they run and do nothing once the model is gone.
 * Stage changes are also reported to the transcript reading and the speaker control, which end
 * their box and card when the recording's stages are over.
 */
#include "quillbay/island/view/recorder-stage.hpp"

#include <algorithm>
#include <limits>

#include "platform/defaults/user-defaults.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/styled-text.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/design/cross-fade.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/inline-spinner.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/plate-row.hpp"
#include "quillbay/design/quoted-text.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/model/live-speaker-control.hpp"
#include "quillbay/island/view/notices.hpp"
#include "quillbay/island/view/plate-row.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "quillbay/island/view/record-ornaments.hpp"
#include "quillbay/island/view/session-slice.hpp"
#include "quillbay/island/view/transcript-box.hpp"
#include "quillbay/island/view/transcript-reading.hpp"
#include "quillbay/island/view/live-speaker-menu-card.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/recording/model/session.hpp"
#include "tarnwick/ai-folder/ai-payload.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

using Kind = Session::Phase::Kind;
constexpr std::string_view firstRunHintSeenKey = "com.tarnwick.dudid.firstRunHintSeen";

// The stage's pill buttons go through here so that they share the darkening press treatment and
// differ only in prominence, accent and fill.
PillButton pill(bool prominent, std::optional<Color> accent, bool filled) {
    return PillButton{prominent, accent, filled, PillButton::PressTreatment::darken};
}

// Changes ASCII capitals alone: 'S' is 83, and 83 - 65 + 97 gives 115, 's'. Bytes of multi-byte
// UTF-8 characters lie outside A to Z and pass through, so the text stays valid.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Starts the next recording, or stops the one running; nothing while one is asked for or
// filed, or while the models load.
void pressNewRecording(Session& session) {
    // The phase and the block are read at the press, not when the button was drawn, so a button
    // that is out of date still acts on the session as it is now. Only whether there is a block
    // matters here, not which one.
    switch (recordToggle(session.phase.get().panelPhase(), session.recordBlock().has_value())) {
    case RecordToggle::stop: session.stop(); break;
    case RecordToggle::start: session.start(); break;
    case RecordToggle::nothing: break;
    }
}

}  // namespace

// Labelling is tested first, so a note still being labelled reads as transcribing even while its
// text is empty. After that, text of nothing but spaces and newlines, such as " \n", counts as no
// transcript. Other text gives unknown: having words does not by itself settle whether the note is
// ready. Labelling of a different note has no effect.
AskAIReadiness savedReadiness(const std::string& noteID, const std::optional<std::string>& labellingNoteID,
                              const std::string& settledText) {
    if (labellingNoteID && *labellingNoteID == noteID) return AskAIReadiness::transcribing;
    return platform::trimmingWhitespaceAndNewlines(settledText).empty() ? AskAIReadiness::noTranscript : AskAIReadiness::unknown;
}

// The header's zero-minimum spacer takes up the spare width, which keeps badge and title at the
// leading edge. With fills the card stretches to the space offered in both directions; without it
// the card keeps the size of its content.
View StageCard(std::string icon, Color tint, std::string title, Color titleTint, bool fills, View content) {
    View badge = SymbolImage(std::move(icon))
                     .font(Font::system(TypeScale::glyph.size, FontWeight::bold))
                     .foregroundColor(tint)
                     .frame(20, 20)
                     .background(Fill(Shape::circle(), tint.opacity(0.18)));
    View header = HStack({badge, Text(std::move(title)).font(TypeScale::title).foregroundColor(titleTint), Spacer(0)},
                         VerticalAlignment::center, 8);
    View card = VStack({header, content}, HorizontalAlignment::leading, 12);
    if (!fills) return card;
    return card.frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::leading()));
}

std::vector<std::pair<std::string, bool>> FailureCard::pieces(const std::string& message) { return backQuotedPieces(message); }

View FailureCard::body() const {
    const auto parts = pieces(message);
    View said = Text(message).font(TypeScale::body).foregroundColor(Ink::secondary).lineLimit(messageLines).fixedSize(false, true);
    // The plain text built above stands unless some piece was back-quoted; then it is replaced by
    // styled runs made from the same message.
    if (std::any_of(parts.begin(), parts.end(), [](const auto& part) { return part.second; })) {
        const Font code = Font::system(TypeScale::body.size, TypeScale::body.weight, FontDesign::monospaced);
        std::vector<TextRun> runs;
        for (const auto& [text, isCode] : parts) {
            TextRun run;
            run.text = text;
            // Only a code run sets its own font and colour. The other runs leave both unset and
            // take the body font and secondary ink given to the whole text below.
            if (isCode) {
                run.font = code;
                run.color = Ink::primary;
            }
            runs.push_back(std::move(run));
        }
        said = StyledText(std::move(runs)).font(TypeScale::body).foregroundColor(Ink::secondary).fixedSize(false, true);
    }
    std::vector<View> body{said};
    std::vector<View> buttons;
    // A remedy adds two things together, the advice and the button that opens the settings, and
    // that button goes in ahead of Dismiss. Without a remedy the card has the message and Dismiss
    // alone.
    if (remedy) {
        body.push_back(Advice{*remedy, Ink::blocking});
        buttons.push_back(Button(openSettings, Text("Open Settings"), pill(true, std::nullopt, true)));
    }
    buttons.push_back(Button(dismiss, Text("Dismiss"), pill(false, std::nullopt, true)));
    body.push_back(HStack(std::move(buttons), VerticalAlignment::center, 8));
    View content = VStack(std::move(body), HorizontalAlignment::leading, 8)
                       .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading()));
    return StageCard("exclamationmark.triangle.fill", Ink::blocking, "Nothing recorded", Ink::primary, true, content);
}

View SavedStageCard::body() const {
    struct Props {
        SavedStageCard card;
    };
    // The id at the end carries the note's ID, so cards for two different notes are different
    // views and the copy flag kept below is not carried from one to the other.
    return Component<Props>("SavedStageCard", Props{*this}, [](const Props& props, ViewContext& context) {
               const SavedStageCard& c = props.card;
               // "Transcript copied" is said once for each time the copy goes through.
               auto wasCopied = context.state("wasCopied", std::make_shared<bool>(c.copied));
               // The flag starts at the copied value of the first drawing, so a card that first
               // appears already copied says nothing. Going from false to true announces; staying
               // true does not; going back to false only resets the flag, and the next copy is
               // announced again. The flag sits behind a shared pointer and is written through it,
               // not through the state's setter, because this runs in the middle of drawing.
               if (c.copied != *wasCopied.get()) {
                   if (c.copied) Announcer::shared().announce("Transcript copied");
                   *wasCopied.get() = c.copied;
               }
               std::vector<View> rows;
               if (!c.settledText.empty()) rows.push_back(TranscriptPreview{c.settledText});
               std::vector<View> controls;
               // The badge takes the place of the copy button, so the two are not shown together.
               // With no settled text and nothing copied, neither appears.
               if (c.copied) {
                   controls.push_back(CopiedBadge{"Copied", Ink::honey});
               } else if (!c.settledText.empty()) {
                   View label = HStack({SymbolImage("doc.on.doc"), Text("Copy transcript")}, VerticalAlignment::center, 4).frame(std::nullopt, 16);
                   controls.push_back(Button(c.copy, label, pill(false, Ink::honey, false)).help("Copy the transcript to the clipboard"));
               }
               const tarnwick::AIScope scope = tarnwick::AIScope::recording(c.noteID);
               const std::optional<std::string> labellingNote =
                   c.labelling ? std::optional<std::string>(c.labelling->noteID) : std::nullopt;
               // The pill gets the labelled note's ID whichever note that is; savedReadiness
               // compares it with this card's note. Both the pill and the hint are optional
               // functions and are tested before the call.
               if (c.askAI.pill) controls.push_back(c.askAI.pill(scope, savedReadiness(c.noteID, labellingNote, c.settledText), c.ask, c.openNote));
               View newLabel = HStack({Fill(Shape::circle(), Ink::live).frame(8, 8), Text("New recording")}, VerticalAlignment::center, 6)
                                   .frame(std::nullopt, 16);
               controls.push_back(Button(c.newRecording, newLabel, pill(false, std::nullopt, true)).help("Start the next recording"));
               rows.push_back(HStack(std::move(controls), VerticalAlignment::center, 8));
               if (c.askAI.hint) rows.push_back(c.askAI.hint(scope));
               // Labelling may be running for another note than the one this card shows, so the
               // row appears only when the IDs match.
               if (c.labelling && c.labelling->noteID == c.noteID)
                   rows.push_back(HStack({InlineSpinner{Ink::tertiary, c.spinnerSpins},
                                          Text(lowerCase(c.labelling->stage)).font(TypeScale::micro).foregroundColor(Ink::tertiary).lineLimit(1)},
                                         VerticalAlignment::center, 4));
               return VStack(std::move(rows), HorizontalAlignment::center, 12).frame(FrameSpec().maxWidth(infinity));
           })
        .id("saved:" + noteID);
}

// At most one warning is shown, and the signal's comes before the transcriber's: with both set,
// the transcriber's waits until the signal's clears. With neither, the view is empty.
View RecordingWarning(const std::optional<std::string>& signal, const std::optional<std::string>& transcriber) {
    // The transcriber's note may name a models path: it is shown whole.
    if (signal) return Advice{*signal, Ink::honey, std::nullopt};
    if (transcriber) return Advice{*transcriber, Ink::honey, std::nullopt};
    return View();
}

View SystemAudioCaveat(const std::string& caveat) {
    // Fixed in height but not in width, so a long caveat wraps onto more lines and is not cut off.
    return Text(caveat).font(TypeScale::caption).foregroundColor(Ink::tertiary).fixedSize(false, true).padding(EdgeInsets{0, 2, 0, 2});
}

namespace {

using Models = std::shared_ptr<const RecorderStageModels>;

// The warnings are followed on their own, so a new one does not redraw the level lane or the
// transcript box beside it.
View liveWarning(const Models& m) {
    return followSession<RecordingWarnings>("RecordingWarning", m->session, [](const Session& s) { return s.warnings.get(); },
                                            [](const RecordingWarnings& w) {
                                                if (!w.systemAudio) return RecordingWarning(w.signal, w.transcriber);
                                                std::vector<View> lines;
                                                // The warning is added only if there is one; an
                                                // empty view here would be one more entry in the
                                                // stack above the caveat. With a signal warning, a
                                                // transcriber warning and a caveat, two lines
                                                // result: the signal's and the caveat.
                                                if (w.signal || w.transcriber) lines.push_back(RecordingWarning(w.signal, w.transcriber));
                                                lines.push_back(SystemAudioCaveat(*w.systemAudio));
                                                return VStack(std::move(lines), HorizontalAlignment::leading, systemAudioCaveatSpacing);
                                            });
}

// The update line of the idle stage.
View liveNoticeRow(const Models& m) {
    struct Props {
        Models models;
        bool operator==(const Props& o) const { return models == o.models; }
    };
    return Component<Props>("NoticeRow", Props{m}, [](const Props& props, ViewContext& context) {
        const RecorderStageModels& models = *props.models;
        const UpdateLine& line = models.updateLine;
        if (!line.notice) return View();
        // The notice is computed by a call while drawing, so its sources have to be observed here;
        // otherwise a change in one of them would not bring the row up to date.
        for (platform::ui::ObservableObject* source : line.follows) context.observe(*source);
        return NoticeRow(line.notice(), line.actions);
    });
}

struct IdleSlice {
    bool captureScreen = false;
    bool idle = false;
    bool operator==(const IdleSlice&) const = default;
};

View idleStage(const Models& m) {
    View rows = followSession<IdleSlice>(
        "IdleRows", m->session, [](const Session& s) { return IdleSlice{s.captureScreen.get(), s.phase.get().kind == Kind::idle}; },
        [m](const IdleSlice& slice) {
            std::vector<View> views;
            auto session = std::weak_ptr<SessionModel>(m->session);
            views.push_back(ScreenCaptureToggle{slice.captureScreen,
                                                [session](bool on) {
                                                    if (auto model = session.lock()) model->session().setCaptureScreen(on);
                                                },
                                                m->screenRecordingGranted, {}});
            // The models may carry their own defaults store; without one the standard store is
            // read.
            const auto defaults = m->defaults ? m->defaults : platform::UserDefaults::standard();
            // A key that was never written counts as not seen, so the hint can show on a first
            // run.
            const bool seen = defaults->boolean(firstRunHintSeenKey).value_or(false);
            // The rules know two cases here: the idle phase is passed as idle and any other phase
            // as saved. The row appears only when they return a text.
            if (auto hint = firstRunHint(slice.idle ? PanelHold::Phase::idle : PanelHold::Phase::saved, seen))
                views.push_back(PlateRow{"hand.point.up.left.fill", Ink::honey, Ink::honey.opacity(0.18), "You're all set", *hint, Ink::card, View()});
            return VStack(std::move(views), HorizontalAlignment::leading, 12);
        });
    // The notice row is a component beside the followed rows, so it can change without the capture
    // toggle being drawn again. The spacer keeps both at the top of the stage.
    return VStack({rows, liveNoticeRow(m), Spacer(0)}, HorizontalAlignment::leading, 12);
}

// Recording and saving share this layout. They differ in the placeholder, which saving leaves out,
// and in live, which sets the colour of the lane.
View transcriptStage(const Models& m, std::optional<std::string> waitingFor, bool live) {
    return VStack({LiveWaveLane(m->session, m->presentation, live), LiveTranscriptBox(m->session, m->presentation, m->reading, m->speakers, std::move(waitingFor)),
                   liveWarning(m)},
                  HorizontalAlignment::leading, 12);
}

// The word serves as the identity of the card's step: it keys both the cross-fade and the report
// to the speaker control. No editing gives "none", which stands for no card.
std::string_view stepWord(const std::optional<LiveSpeakerEditing>& editing) {
    if (!editing) return "none";
    switch (editing->step) {
    case LiveSpeakerEditing::Step::menu: return "menu";
    case LiveSpeakerEditing::Step::moving: return "moving";
    case LiveSpeakerEditing::Step::naming: return "naming";
    case LiveSpeakerEditing::Step::newSpeaker: return "newSpeaker";
    }
    return "none";
}

// The speaker card over the top of the recording stage, while the edit gate is open for its
// menu's recording; a typing step owns Escape.
View speakerCardSlot(const Models& m) {
    struct Props {
        Models models;
        bool operator==(const Props& o) const { return models == o.models; }
    };
    return Component<Props>("SpeakerCardSlot", Props{m}, [](const Props& props, ViewContext& context) {
        const Models& m = props.models;
        if (!m->speakers) return View();
        context.observe(*m->presentation);
        // The slice below is read from the speaker control and ignores the session it is handed,
        // so observing the control is what makes a new editing step show up.
        context.observe(*m->speakers);
        struct CardSlice {
            std::optional<LiveSpeakerEditing> editing;
            std::vector<std::string> suggestions;
            bool operator==(const CardSlice&) const = default;
        };
        return followSession<CardSlice>(
            "SpeakerCard", m->session,
            [speakers = m->speakers](const Session&) {
                CardSlice slice{speakers->shownEditing(), {}};
                // Suggestions are asked for only while a card is shown. They are part of the
                // slice, so a change in them alone also redraws the card.
                if (slice.editing) slice.suggestions = speakers->suggestions(slice.editing->menu);
                return slice;
            },
            [m](const CardSlice& slice) {
                const std::optional<LiveSpeakerEditing>& editing = slice.editing;
                const bool typing = editing && editing->isTyping();
                const std::string word(stepWord(editing));
                // Keyed by the step, so moving from menu to naming reports again, this time with
                // typing true. It stays in the stack when there is no card, under "escape:none",
                // and that is how the control hears that the card has gone.
                View escape = WhenShown("escape:" + word, [control = std::weak_ptr<LiveSpeakerControl>(m->speakers), shown = editing.has_value(), typing] {
                    auto s = control.lock();
                    if (!s) return;
                    if (shown) s->cardShown(typing);
                    else s->cardGone();
                });
                View card;
                if (editing) {
                    auto control = std::weak_ptr<LiveSpeakerControl>(m->speakers);
                    // Taken from the menu the card was opened on. A name or a move is sent with
                    // this number, so it stays tied to that recording and not to whichever one is
                    // current when the callback runs.
                    const std::int64_t recording = editing->menu.recording;
                    LiveSpeakerMenuCard c{*editing, slice.suggestions, {}, {}, {}, {}};
                    c.onStep = [control](std::optional<LiveSpeakerEditing> next) {
                        if (auto s = control.lock()) s->step(std::move(next));
                    };
                    c.onName = [control, recording](const std::string& slot, const std::string& name) {
                        if (auto s = control.lock()) s->name(recording, slot, name);
                    };
                    c.onMove = [control, recording](const transcription::LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target) {
                        if (auto s = control.lock()) s->move(recording, block, target);
                    };
                    c.onWantsTyping = m->onWantsTyping;
                    card = c;
                }
                // The cross-fade is keyed by the step, so new suggestions within one step update
                // the card in place, while a change of step fades.
                return ZStack({escape, CrossFade(word, card, Animation::easeOut(0.12), Alignment::top())}, Alignment::top());
            });
    });
}

// The last two fields do not come from the session. They are in the slice so that a change in
// either makes it unequal to the one before and the card is drawn again.
struct SavedSlice {
    std::string noteID;
    std::string settledText;
    bool copied = false;
    bool contentShown = false;
    std::optional<LabellingRow> labelling;
    bool operator==(const SavedSlice&) const = default;
};

View savedStage(const Models& m) {
    struct Props {
        Models models;
        bool operator==(const Props& o) const { return models == o.models; }
    };
    // The labelling row's spinner turns only while the content shows.
    return Component<Props>("SavedStageShown", Props{m}, [](const Props& props, ViewContext& context) {
        const Models& m = props.models;
        context.observe(*m->presentation);
        std::optional<LabellingRow> labelling;
        // The labeller is optional; without one there is no labelling row. The running job is
        // taken whatever note it belongs to, and the card does the matching.
        if (m->labeller) {
            context.observe(*m->labeller);
            if (const auto& running = m->labeller->running()) labelling = LabellingRow{running->note, std::string(stageText(running->stage))};
        }
        return followSession<SavedSlice>(
        "SavedStage", m->session,
        [shown = m->presentation->contentShown(), labelling](const Session& s) {
            return SavedSlice{s.phase.get().noteID, s.settledText.get(), s.copiedTranscript.get(), shown, labelling};
        },
        [m](const SavedSlice& slice) {
            SavedStageCard card;
            card.noteID = slice.noteID;
            card.settledText = slice.settledText;
            card.copied = slice.copied;
            card.spinnerSpins = slice.contentShown;
            card.labelling = slice.labelling;
            auto session = std::weak_ptr<SessionModel>(m->session);
            card.copy = [session] {
                if (auto model = session.lock()) model->session().copyTranscript();
            };
            card.newRecording = [session] {
                if (auto model = session.lock()) pressNewRecording(model->session());
            };
            // The library tab is selected before the note is opened, so the note opens with its
            // own tab in front. The ID is captured by value: the press opens the note this card
            // shows, even if the session has moved on. Either function may be unset and is then
            // skipped.
            card.openNote = [onTab = m->onTab, openNote = m->openNote, id = slice.noteID] {
                if (onTab) onTab(Presentation::Mode::library);
                if (openNote) openNote(id);
            };
            card.ask = [id = slice.noteID] { AskAIActivity::shared().ask(AIScope::recording(id)); };
            card.askAI = m->askAI;
            return View(card);
        });
    });
}

// The speaker card lies over the recording stage alone. The failed case is empty because
// LiveRecorderTab replaces the whole stage with the failure card in that phase.
View stageView(const Models& m, Kind kind) {
    switch (kind) {
    case Kind::idle: return idleStage(m);
    case Kind::requesting: return LiveWaveLane(m->session, m->presentation, false);
    case Kind::recording: return ZStack({transcriptStage(m, std::string("listening\u2026"), true), speakerCardSlot(m)}, Alignment::top());
    case Kind::saving: return transcriptStage(m, std::nullopt, false);
    case Kind::saved: return savedStage(m);
    case Kind::failed: return View();
    }
    return View();
}

// The note's ID is part of the slice because the kind alone would not tell one saved recording
// from the next.
struct StageSlice {
    Kind kind = Kind::idle;
    std::string noteID;
    HeroStage stage = HeroStage::ready;
    bool operator==(const StageSlice&) const = default;
};

View recorderStage(const Models& m) {
    return followSession<StageSlice>(
        "RecorderStage", m->session,
        [](const Session& s) {
            const Session::Phase& phase = s.phase.get();
            return StageSlice{phase.kind, phase.noteID, heroStage(phase.panelPhase(), s.recordBlock())};
        },
        [m](const StageSlice& slice) {
            const Animation motion = HeroStageAnimation{slice.stage}.animation(platform::ui::reduceMotion());
            // The key decides when the stage cross-fades. For most phases it is the phase's word
            // alone, so changes within a phase do not start a fade. The temporary phase is made
            // only to get that word, which is why its other fields are empty.
            std::string key(Session::Phase{slice.kind, {}, {}, {}}.word());
            // With the ID added, a saved note "a" followed by a saved note "b" goes from key
            // "saved:a" to "saved:b" and fades, where a bare word would leave the key unchanged.
            if (slice.kind == Kind::saved) key += ":" + slice.noteID;
            View stage = CrossFade(key, stageView(m, slice.kind), motion, Alignment::top())
                             .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()));
            // The record control is outside the cross-fade, so it stays in place while the stage
            // under it changes.
            View column = VStack({LiveRecordHero(m->session, m->presentation).frame(FrameSpec().maxWidth(infinity)), stage},
                                 HorizontalAlignment::center, 16);
            View close = slice.kind == Kind::saved ? LiveCloseCardButton(m->session, m->presentation) : View();
            // The transcript box goes with the recording's stages: once the recording is filed,
            // failed or dropped, reading ends and the box shrinks back.
            const bool transcribing = slice.kind == Kind::recording || slice.kind == Kind::saving;
            // Uses the same key as the cross-fade, so the report goes with the change of stage.
            // The models are captured weakly, and each is locked on its own: the speaker control
            // is told even when there is no transcript reading, and the expanded transcript is
            // shrunk only if the presentation still exists.
            View gone = WhenShown(key, [reading = std::weak_ptr<TranscriptReading>(m->reading),
                                        speakers = std::weak_ptr<LiveSpeakerControl>(m->speakers),
                                        presentation = std::weak_ptr<Presentation>(m->presentation), transcribing,
                                        recording = slice.kind == Kind::recording] {
                // The speaker card lives in the recording stage alone.
                if (auto s = speakers.lock(); s && !recording) s->cardGone();
                auto r = reading.lock();
                if (!r) return;
                r->boxGone(transcribing, [presentation] {
                    if (auto p = presentation.lock()) p->setTranscriptExpanded(false);
                });
            });
            // The close button comes last so that it lies above the column in the top trailing
            // corner. Its key is "close" for any saved note, so going from one saved note to
            // another does not fade the button.
            return ZStack({gone, column, CrossFade(slice.kind == Kind::saved ? "close" : "none", close, motion, Alignment::topTrailing())},
                          Alignment::topTrailing());
        });
}

struct FailureSlice {
    bool failed = false;
    std::string message;
    std::optional<Session::Remedy> remedy;
    bool operator==(const FailureSlice&) const = default;
};

}  // namespace

View LiveRecorderTab(RecorderStageModels models) {
    // One shared copy serves the whole tab. The components below compare these models by pointer,
    // so the parts built from one call see equal props, while another call makes a new pointer
    // that compares unequal.
    auto m = std::make_shared<const RecorderStageModels>(std::move(models));
    return followSession<FailureSlice>(
        "RecorderTab", m->session,
        [](const Session& s) {
            const Session::Phase& phase = s.phase.get();
            // Phases other than failed give the same default slice, so going from idle to
            // recording, for example, does not redraw the tab at this level; recorderStage follows
            // those changes itself. The message and remedy are read only in the failed phase.
            if (phase.kind != Kind::failed) return FailureSlice{};
            return FailureSlice{true, phase.message, s.remedy.get()};
        },
        [m](const FailureSlice& slice) {
            if (!slice.failed) return recorderStage(m);
            FailureCard card;
            card.message = slice.message;
            auto session = std::weak_ptr<SessionModel>(m->session);
            if (slice.remedy) {
                card.remedy = slice.remedy->text;
                // Captures only the kind, so the button needs neither the session nor the slice
                // when it is pressed.
                card.openSettings = [kind = slice.remedy->kind] { Permissions::openSettings(kind); };
            }
            card.dismiss = [session] {
                auto model = session.lock();
                if (!model) return;
                Session& s = model->session();
                // The phase is checked again at the press. If the session has left the failure
                // since the card was drawn, a late press must not put a new recording back to
                // idle.
                if (!dismissesFailure(s.phase.get().panelPhase())) return;
                // The phase is set first, so the callback that follows already finds the session
                // idle. The callback is optional and is tested before the call.
                s.setPhase(Session::Phase::idle());
                if (s.onPresentationChange) s.onPresentationChange(false);
            };
            return View(card);
        });
}

}  // namespace quillbay
