/*
 * Tables of inputs and expected answers for the decisions around the screen recording permission:
 * what kind of signature the program has, which action to offer, whether to ask, and what to pass
 * to the reset tool. The functions under test get their facts as arguments, so the rows are
 * independent of one another. The signature kind links the first two tables, since the action
 * depends on whether a grant survives a rebuild.
 */
#include "quillbay/program/screen-recording-recovery.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using K = CodeSigningKind;

TEST(CodeSigning, ClassifyAndRawValues) {
    struct Case {
        bool isSigned;
        bool adHoc;
        std::optional<std::string> team;
        std::optional<std::string> leaf;
        K kind;
    };
    const std::string developer = "Developer ID Application: Tarnwick Ltd (AB12CD34EF)";
    // The checks have an order. Without isSigned the result is unsigned_, even with a team and a
    // leaf present; then adHoc wins over the certificate. What remains is developerID only with a
    // non-empty team and a leaf naming "Developer ID Application" in exactly that case, and
    // localCertificate otherwise.
    const Case cases[] = {
        {false, false, std::nullopt, std::nullopt, K::unsigned_},
        {false, true, "AB12CD34EF", developer, K::unsigned_},
        {true, true, "AB12CD34EF", developer, K::adHoc},
        {true, false, "AB12CD34EF", developer, K::developerID},
        {true, false, "", developer, K::localCertificate},
        {true, false, std::nullopt, developer, K::localCertificate},
        {true, false, "AB12CD34EF", "Apple Development: someone", K::localCertificate},
        {true, false, "AB12CD34EF", std::nullopt, K::localCertificate},
        {true, false, "AB12CD34EF", "developer ID Application", K::localCertificate},
    };
    for (const Case& c : cases) EXPECT_EQ(CodeSigning::classify(c.isSigned, c.adHoc, c.team, c.leaf), c.kind);

    struct Kind {
        K kind;
        const char* raw;
        bool survives;
        bool warns;
    };
    // Grants here do not hang on the signature: no kind warns.
    const Kind kinds[] = {{K::unsigned_, "unsigned", false, false},
                          {K::adHoc, "ad-hoc", false, false},
                          {K::localCertificate, "local-certificate", true, false},
                          {K::developerID, "developer-id", true, false}};
    for (const Kind& k : kinds) {
        EXPECT_EQ(CodeSigning::rawValue(k.kind), k.raw);
        // The text must lead back to the same kind, so each raw value has to be unique.
        EXPECT_EQ(CodeSigning::fromRawValue(k.raw), k.kind);
        EXPECT_EQ(CodeSigning::grantsSurviveRebuild(k.kind), k.survives);
        EXPECT_EQ(CodeSigning::warning(k.kind).has_value(), k.warns);
    }
    // Raw values match exactly: one of these differs from a valid one only in its capital, the
    // other lacks the hyphen.
    EXPECT_FALSE(CodeSigning::fromRawValue("Unsigned"));
    EXPECT_FALSE(CodeSigning::fromRawValue("adHoc"));

}

TEST(ScreenRecordingRecovery, ActionTable) {
    using A = ScreenRecordingRecovery::Action;
    struct Case {
        bool granted;
        bool asked;
        bool prompted;
        K signing;
        std::optional<std::string> grantedIdentity;
        std::optional<std::string> currentIdentity;
        A action;
    };
    const std::optional<std::string> none;
    // Already granted, or asked and prompted, leads to openSettings whatever the signature.
    // Otherwise unsigned_ and adHoc reset first, even when the identities match. For the two kinds
    // whose grants survive, a first request just asks, though "a" and "b" differ; once asked, only
    // equal identities still give ask, and a different or one-sided identity gives resetAndAsk.
    const Case cases[] = {
        {true, false, false, K::unsigned_, none, none, A::openSettings},
        {true, true, true, K::developerID, "a", "b", A::openSettings},
        {false, true, true, K::unsigned_, none, none, A::openSettings},
        {false, false, false, K::unsigned_, none, none, A::resetAndAsk},
        {false, false, false, K::adHoc, "a", "a", A::resetAndAsk},
        {false, false, false, K::developerID, none, none, A::ask},
        {false, false, false, K::localCertificate, "a", "b", A::ask},
        {false, true, false, K::localCertificate, "a", "a", A::ask},
        {false, true, false, K::developerID, "a", "b", A::resetAndAsk},
        {false, true, false, K::developerID, none, "a", A::resetAndAsk},
        {false, true, false, K::developerID, "a", none, A::resetAndAsk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenRecordingRecovery::action(c.granted, c.asked, c.prompted, c.signing, c.grantedIdentity,
                                                  c.currentIdentity),
                  c.action);

    struct Pane {
        bool granted;
        bool resetFailed;
        double elapsed;
        bool opens;
    };
    // A grant keeps the pane closed even after a failed reset. Without a grant, a failed reset
    // opens it however long the request took; otherwise it opens only below the limit, so 0.49
    // opens and 0.5 does not.
    const Pane panes[] = {{true, true, 0, false}, {false, false, 0.5, false}, {false, false, 0.49, true},
                          {false, true, 10, true}, {false, false, 3, false}};
    for (const Pane& p : panes)
        EXPECT_EQ(ScreenRecordingRecovery::opensPaneAfterRequest(p.granted, p.resetFailed, p.elapsed), p.opens);
}

TEST(ScreenRecordingPrompt, NextTable) {
    using A = ScreenRecordingPrompt::PromptAction;
    struct Case {
        bool granted;
        bool asked;
        bool previouslyGranted;
        A action;
    };
    // A grant proceeds regardless of the rest. Without one, proceedWithout needs a request that
    // was made and never granted; if access was granted before and is now lost, the answer is ask
    // again.
    const Case cases[] = {{true, true, true, A::proceed},         {true, false, false, A::proceed},
                          {false, true, false, A::proceedWithout}, {false, true, true, A::ask},
                          {false, false, false, A::ask},          {false, false, true, A::ask}};
    for (const Case& c : cases) EXPECT_EQ(ScreenRecordingPrompt::next(c.granted, c.asked, c.previouslyGranted), c.action);
}

TEST(TCCReset, ArgumentsOnlyForCheckedIdentifiers) {
    struct Case {
        std::optional<std::string> identifier;
        bool accepted;
    };
    // An accepted identifier has at least two parts joined by dots, each non-empty, made of ASCII
    // letters, digits and hyphens, and not starting with a hyphen. So "a.b" passes, while
    // "quillbay" has one part and "com..tarnwick" an empty one. The row ending in a newline
    // catches a check that stops at the end of the line.
    const Case cases[] = {
        {"com.tarnwick.dudid", true}, {"com.tarnwick-labs.app2", true}, {"a.b", true}, {"A1.b-c-d.9", true},
        {std::nullopt, false}, {"", false}, {"quillbay", false}, {"com..tarnwick", false}, {"com.tarnwick.", false},
        {".com.tarnwick", false}, {"com.-tarnwick", false}, {"com.tarn_wick", false}, {"com.tarnw\u00efck", false},
        {"com.tarnwick app", false}, {"com.tarnwick;rm", false}, {"com.tarnwick\n", false},
        {"com.tarnwick.-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        const auto arguments = TCCReset::arguments(TCCService::screenCapture, c.identifier);
        EXPECT_EQ(arguments.has_value(), c.accepted);
        // Rejected identifiers give no arguments, and a failed EXPECT_EQ does not end the test, so
        // the optional is tested before it is read.
        if (arguments) {
            EXPECT_EQ(*arguments, (std::vector<std::string>{"reset", "ScreenCapture", *c.identifier}));
        }
    }
    EXPECT_EQ(TCCReset::arguments(TCCService::microphone, "com.tarnwick.dudid"),
              (std::vector<std::string>{"reset", "Microphone", "com.tarnwick.dudid"}));
    EXPECT_EQ(TCCReset::executable, "/usr/bin/tccutil");
}

}  // namespace
}  // namespace quillbay
