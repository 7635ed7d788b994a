/*
 * Checks how one notice is chosen from three inputs: the install step, the update offer and the
 * what's-new record. A step other than idle wins, then the record, then the offer, and with none
 * of them the notice is silent. Each table row goes through PanelNotice::resolve, and the result
 * is compared as a value, by its text and by its two flags. A last block builds a notice directly,
 * in a state resolve does not produce.
 */
#include <gtest/gtest.h>

#include "updates/panel-notice.hpp"

namespace updates {
namespace {

TEST(PanelNotice, ResolvesInstallThenWhatsNewThenOfferWithTheirWords) {
    using Step = UpdateInstallStep;
    // The offer is 2.1 and the record below is 2.0, so the expected text shows which of the two
    // won.
    const auto offer = UpdateNotice::Notice::available("2.1", "https://example.com/q.tar.gz");
    const auto none = UpdateNotice::Notice::none();
    const PanelNotice::WhatsNew record{"2.0", "Faster search."};
    struct Case {
        std::string name;
        Step install;
        UpdateNotice::Notice update;
        std::optional<PanelNotice::WhatsNew> whatsNew;
        PanelNotice expected;
        std::string text;
        // True for the steps ready to relaunch, refused and failed; progress, news, a plain offer
        // and silence expect false.
        bool consequence;
    };
    // Rows that pass both offer and record prove the precedence; the others exercise the wording.
    // A fraction of 0.5 must read as 50%. Notes are joined to the sentence by one space only when
    // they are not empty, so the " " row ends in two spaces: the joining one and the note itself.
    const std::vector<Case> cases = {
        {"install hides both", Step::downloading(0.5), offer, record, PanelNotice::installing(Step::downloading(0.5)),
         "Downloading\u2026 50%", false},
        {"staging", Step::staging(), none, std::nullopt, PanelNotice::installing(Step::staging()), "Installing\u2026", false},
        {"ready", Step::readyToRelaunch(), offer, std::nullopt, PanelNotice::installing(Step::readyToRelaunch()),
         "Restart Quillbay to start using the new version.", true},
        {"refused", Step::refused(Step::RefusalReason::recording), offer, record,
         PanelNotice::installing(Step::refused(Step::RefusalReason::recording)),
         "Finish your recording first, then update.", true},
        {"failed", Step::failed("the download was cut short."), none, std::nullopt,
         PanelNotice::installing(Step::failed("the download was cut short.")),
         "The update was not installed: the download was cut short.", true},
        {"what's new hides the offer", Step::idle(), offer, record, PanelNotice::whatsNew("2.0", "Faster search."),
         "Updated to Quillbay 2.0. Faster search.", false},
        {"what's new without notes", Step::idle(), none, PanelNotice::WhatsNew{"2.0", std::nullopt},
         PanelNotice::whatsNew("2.0", std::nullopt), "Updated to Quillbay 2.0.", false},
        {"what's new with empty notes", Step::idle(), none, PanelNotice::WhatsNew{"2.0", ""},
         PanelNotice::whatsNew("2.0", ""), "Updated to Quillbay 2.0.", false},
        {"what's new notes kept untrimmed", Step::idle(), none, PanelNotice::WhatsNew{"2.0", " "},
         PanelNotice::whatsNew("2.0", " "), "Updated to Quillbay 2.0.  ", false},
        {"offer", Step::idle(), offer, std::nullopt, PanelNotice::update(offer), "Quillbay 2.1 is available.", false},
        {"silent", Step::idle(), none, std::nullopt, PanelNotice::silent(), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelNotice notice = PanelNotice::resolve(c.install, c.update, c.whatsNew);
        EXPECT_EQ(notice, c.expected);
        EXPECT_EQ(notice.text(), c.text);
        EXPECT_EQ(notice.carriesAConsequence(), c.consequence);
        // The expectation hangs on the row's name, so renaming the "silent" row, or adding another
        // silent one, breaks this check.
        EXPECT_EQ(notice.isSomething(), c.name != "silent");
    }

    // Never resolved, but a value all the same: no words, yet something.
    const PanelNotice withoutOffer = PanelNotice::update(none);
    // Having no words does not make a notice silent: isSomething depends on the kind of notice,
    // not on its text.
    EXPECT_EQ(withoutOffer.text(), "");
    EXPECT_TRUE(withoutOffer.isSomething());
    EXPECT_FALSE(withoutOffer.carriesAConsequence());
}

}  // namespace
}  // namespace updates
