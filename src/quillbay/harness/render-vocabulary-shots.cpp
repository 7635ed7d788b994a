// The open panel on its Personalize tab: the vocabulary editor over the store's file (empty,
// plain words, spellings under the pointer and highlighted, an unreadable file, a replacement
// waiting for confirmation, a refused word), then the people section below it (a scan
// running, recognition off and the question that turns it on, nobody yet, one person open
// and the question that deletes them, and the voices nobody has named).

#include "quillbay/harness/posed-people.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "tarnwick/vocabulary/vocabulary-edit.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace quillbay::harness {

namespace {

using B = Backdrop;
using tarnwick::VocabularyRow;

// The people, the unknown voices and the running scan all refer to notes by these five names, so
// one note can turn up in several places of the same picture.
const std::string kitchenNote = "2026-08-15-1432-kitchen-extension-quote";
const std::string onboardingNote = "2026-08-15-0910-onboarding-email";
const std::string queueNote = "2026-08-12-1122-queue-stall";
const std::string standupNote = "2026-08-14-1705-standup-notes";
const std::string walkNote = "2026-08-09-1955-walk-and-talk";

// The invented names: a seven-letter company, the template's two-word example company, a
// hyphenated brand with an umlaut, and another dictation product.
const std::string company = "Veltrix";
const std::string exampleCompany = "RQ Lantern";
const std::string brand = "Frühmark-Zell";
const std::string dictationProduct = "Speakwell";

// The file's text: the template, then one list item per term with its spellings.
std::string vocabularyFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& terms) {
    // The items are appended straight after the template, which therefore has to end with a line
    // break, or the first item would join its last line.
    std::string text(tarnwick::Vocabulary::templateText);
    for (const auto& [term, spellings] : terms) {
        text += "- " + term;
        // The colon comes only before the first spelling: a term with two gives "- Claude Code:
        // cloud code, claud code", and one with none stays "- Nemotron".
        for (std::size_t i = 0; i < spellings.size(); ++i) text += (i == 0 ? ": " : ", ") + spellings[i];
        text += "\n";
    }
    return text;
}

// The editor showing the file's text with an empty entry field and nothing else.
VocabularyPose fileShown(std::string markdown) {
    VocabularyPose pose;
    pose.markdown = std::move(markdown);
    return pose;
}

}  // namespace

// Built on the first call and kept, so the reference stays valid for the rest of the run. That
// call has to come after the name constants above are initialised, so not from another file's
// static initialiser.
const std::string& wordsMarkdown() {
    static const std::string text =
        vocabularyFile({{"Nemotron", {}}, {company, {}}, {exampleCompany, {}}, {"Osric", {}}, {"Ruan Kei", {}}, {"NVIDIA", {}}, {"Anthropic", {}}});
    return text;
}

// The shots below pick out entries of this list by their text: the spelling "claud code", the
// company and the brand. An entry renamed or dropped here has to change there too, or the pose
// points at no row.
const std::string& replacementsMarkdown() {
    static const std::string text = vocabularyFile({
        {"Claude Code", {"cloud code", "claud code"}},
        {brand, {"Fruhmark-Zell", "Frumark Sell"}},
        {"Nemotron", {}},
        {"AI", {"a i"}},
        {company, {"vel tricks"}},
        {exampleCompany, {"r q lantern"}},
        {"Quillbay", {"quillbay app", "quillb"}},
        {"Ruan Kei", {}},
        {"Osric", {"ozrick"}},
        {"NVIDIA", {}},
        {dictationProduct, {"speak well"}},
    });
    return text;
}

std::vector<tarnwick::PersonSummary> samplePeople() {
    using tarnwick::Person;
    // The first person's two lists together hold each of the five notes once, and the second
    // person's last list is empty, so both cases are drawn. The identifier "person-ruan" is what
    // the shot of the open person looks up.
    return {
        {Person{"person-ruan", "Ruan Kei", "2026-11-17T09:00:00Z", {}}, {kitchenNote, standupNote}, {onboardingNote, queueNote, walkNote}},
        {Person{"person-osric", "Osric", "2026-11-17T09:05:00Z", {}}, {onboardingNote}, {}},
    };
}

std::vector<tarnwick::UnknownVoice> sampleUnknownVoices() {
    // The order counts: the shots take the second voice as the one playing and the last two, with
    // one note each, as a list of their own. The note counts fall from five to one.
    return {
        unknownVoice({kitchenNote, onboardingNote, queueNote, standupNote, walkNote}, 3, 725),
        unknownVoice({kitchenNote, standupNote, walkNote}, 4, 190),
        unknownVoice({queueNote, standupNote}, 5, 41),
        unknownVoice({walkNote}, 6, 260),
        unknownVoice({kitchenNote}, 7, 30),
    };
}

std::vector<Shot> vocabularyShots(const StatusDocument& full) {
    std::vector<Shot> list;
    const VocabularyPose templatePose = fileShown(std::string(tarnwick::Vocabulary::templateText));
    // Poses are taken by value, so a caller can keep deriving from its own after the call. Without
    // a people argument the library's people pose stays empty.
    auto add = [&](std::string name, VocabularyPose pose, std::vector<Backdrop> backdrops,
                   std::optional<PeoplePose> people = std::nullopt) {
        LibraryPose library;
        library.document = full;
        library.people = std::move(people);
        // The reference holds only until the list grows again, so it must not outlive this call.
        Shot& shot = list.emplace_back(
            panelShot(std::move(name), true, true, restingPose(Session::Phase::idle()), std::move(library), std::move(backdrops)));
        shot.mode = Presentation::Mode::vocabulary;
        shot.vocabularyPose = std::move(pose);
    };

    add("90-vocabulary-empty", templatePose, {B::light, B::dark});
    VocabularyPose words = fileShown(wordsMarkdown());
    // This word is missing from the plain word list, so the entry field holds a term the list does
    // not show yet.
    words.draft = dictationProduct;
    add("90b-vocabulary-words", words, {B::dark});
    VocabularyPose replacements = fileShown(replacementsMarkdown());
    // The spelling comes first, then the term it belongs to; both have to match the file's text.
    replacements.hovered = VocabularyRow::alias("claud code", "Claude Code");
    replacements.highlighted = VocabularyRow::word(company);
    add("90c-vocabulary-replacements", replacements, {B::light, B::dark});
    // Here the text itself is empty, unlike the empty vocabulary above, which still has the
    // template.
    VocabularyPose unreadable = fileShown("");
    unreadable.problem = "Couldn't read vocabulary.md, so it can't be edited here. Nothing was changed.";
    add("90d-vocabulary-read-only", unreadable, {B::dark});
    VocabularyPose confirm = fileShown(replacementsMarkdown());
    // Two states share this picture: a new spelling being entered for one term, which the file
    // does not list yet, and another term awaiting confirmation.
    confirm.draft = "claw code";
    confirm.replacement = "Claude Code";
    confirm.confirming = brand;
    add("90e-vocabulary-replace-and-confirm", confirm, {B::dark});
    VocabularyPose refused = fileShown(wordsMarkdown());
    refused.draft = "Re: Think";
    // The message comes from the editor's own check, so the picture follows its wording; the draft
    // has to be set first. The draft contains the ": " that parts a term from its spellings, so as
    // a list item it would look like "Re" spelled "Think".
    refused.inlineProblem = tarnwick::VocabularyEdit::problem(std::nullopt, refused.draft);
    add("90f-vocabulary-refused", refused, {B::dark});

    const std::vector<tarnwick::PersonSummary> people = samplePeople();
    // Returns a fresh pose on each call, with recognition on and both people present; the shots
    // below change only what sets them apart.
    const auto peoplePose = [&people] {
        PeoplePose pose;
        pose.enabled = true;
        pose.summaries = people;
        return pose;
    };
    PeoplePose scanning = peoplePose();
    scanning.scan = pipeline::VoiceScanProgress{12, 47, walkNote};
    // The same 47 as in the progress above; the two have to change together to keep agreeing.
    scanning.pendingScanCount = 47;
    add("90g-personalize-people-scanning", templatePose, {B::light, B::dark}, scanning);
    PeoplePose off = peoplePose();
    off.enabled = false;
    off.summaries.clear();
    add("90h-personalize-people-off", templatePose, {B::dark}, off);
    // Starts from the switched-off pose, so recognition is still off while the question stands.
    PeoplePose turningOn = off;
    turningOn.question = PeopleModel::Question::enable();
    add("90i-personalize-people-turning-on", templatePose, {B::dark}, turningOn);
    PeoplePose nobody = peoplePose();
    nobody.summaries.clear();
    nobody.pendingScanCount = 1;
    add("90j-personalize-people-empty", templatePose, {B::dark}, nobody);
    PeoplePose person = peoplePose();
    // Has to be an identifier from samplePeople.
    person.openPersonID = "person-ruan";
    add("90k-personalize-person", templatePose, {B::light, B::dark}, person);
    // Keeps the open person, since the question itself is given no identifier.
    PeoplePose deleting = person;
    deleting.question = PeopleModel::Question::deletePerson();
    add("90l-personalize-person-delete", templatePose, {B::dark}, deleting);

    const std::vector<tarnwick::UnknownVoice> voices = sampleUnknownVoices();
    PeoplePose whoIsThis = peoplePose();
    whoIsThis.unknownVoices = voices;
    // Taken from the same list that is shown, so the playing voice is sure to be among its rows.
    whoIsThis.playingVoiceID = voices[1].id();
    add("90m-personalize-who-is-this", templatePose, {B::light, B::dark}, whoIsThis);
    PeoplePose all = peoplePose();
    all.unknownVoices = voices;
    // The same five voices as in the shot before, now with the whole list asked for.
    all.showsAllUnknownVoices = true;
    add("90n-personalize-who-is-this-all", templatePose, {B::dark}, all);
    PeoplePose single = peoplePose();
    // Takes the last two voices, each from a single note; the sample needs at least two, or the
    // range would start before the list.
    single.unknownVoices.assign(voices.end() - 2, voices.end());
    add("90o-personalize-who-is-this-single", templatePose, {B::dark}, single);
    return list;
}

}  // namespace quillbay::harness
