/*
 * Turns facts the caller has already gathered about signing, earlier grants and earlier prompts
 * into decisions, keeping no state and asking the system nothing. The signing kind is reduced to
 * whether a grant outlives a rebuild, and that answer steers the choice between asking, resetting
 * first and opening the settings. A finished request is judged by its outcome and duration, and
 * the reset command's words are built only for a well-formed identifier.
 */
#include "quillbay/program/screen-recording-recovery.hpp"

namespace quillbay {

std::string_view CodeSigning::rawValue(CodeSigningKind kind) {
    switch (kind) {
    case CodeSigningKind::unsigned_: return "unsigned";
    case CodeSigningKind::adHoc: return "ad-hoc";
    case CodeSigningKind::localCertificate: return "local-certificate";
    case CodeSigningKind::developerID: return "developer-id";
    }
    return "unsigned";
}

std::optional<CodeSigningKind> CodeSigning::fromRawValue(std::string_view raw) {
    // Comparing through rawValue keeps both directions in step; the match is exact, so "Ad-Hoc"
    // yields none.
    for (CodeSigningKind kind : allKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

CodeSigningKind CodeSigning::classify(bool isSigned, bool adHoc, const std::optional<std::string>& teamID,
                                      const std::optional<std::string>& leafCommonName) {
    if (!isSigned) return CodeSigningKind::unsigned_;
    if (adHoc) return CodeSigningKind::adHoc;
    const bool developerIDLeaf = leafCommonName && leafCommonName->starts_with("Developer ID Application");
    // The leaf's prefix and a non-empty team are both required; a signature with only one of them
    // falls to localCertificate.
    if (developerIDLeaf && teamID && !teamID->empty()) return CodeSigningKind::developerID;
    return CodeSigningKind::localCertificate;
}

bool CodeSigning::grantsSurviveRebuild(CodeSigningKind kind) {
    return kind == CodeSigningKind::localCertificate || kind == CodeSigningKind::developerID;
}

std::optional<std::string> CodeSigning::warning(CodeSigningKind) {
    // The sound server and the X display grant nothing by signature: no build loses a grant.
    return std::nullopt;
}

ScreenRecordingRecovery::Action ScreenRecordingRecovery::action(bool granted, bool asked, bool promptedThisLaunch,
                                                                CodeSigningKind signing,
                                                                const std::optional<std::string>& grantedIdentity,
                                                                const std::optional<std::string>& currentIdentity) {
    // This comes before the signing check, so an unsigned program that has already prompted in
    // this launch goes to the settings instead of being reset again.
    if (granted || promptedThisLaunch) return Action::openSettings;
    if (!CodeSigning::grantsSurviveRebuild(signing)) return Action::resetAndAsk;
    if (!asked) return Action::ask;
    // A grant seen under "A" while "B" runs, or either identity unknown, leads to a reset first.
    if (grantedIdentity && currentIdentity && *grantedIdentity == *currentIdentity) return Action::ask;
    return Action::resetAndAsk;
}

bool ScreenRecordingRecovery::opensPaneAfterRequest(bool granted, bool resetFailed, double elapsedSeconds) {
    if (granted) return false;
    // After a successful reset, 0.2 s opens the pane and exactly 0.5 s does not.
    return resetFailed || elapsedSeconds < dialogSeconds;
}

ScreenRecordingPrompt::PromptAction ScreenRecordingPrompt::next(bool granted, bool asked, bool previouslyGranted) {
    if (granted) return PromptAction::proceed;
    // Asked but never granted counts as a refusal; a grant once held and now gone is asked for
    // again.
    if (asked && !previouslyGranted) return PromptAction::proceedWithout;
    return PromptAction::ask;
}

std::string_view TCCReset::rawValue(TCCService service) {
    return service == TCCService::screenCapture ? "ScreenCapture" : "Microphone";
}

namespace {

bool isIdentifierPiece(std::string_view piece) {
    if (piece.empty() || piece.front() == '-') return false;
    for (char c : piece) {
        const bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ascii) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> TCCReset::arguments(TCCService service,
                                                            const std::optional<std::string>& bundleID) {
    if (!bundleID) return std::nullopt;
    std::string_view rest = *bundleID;
    int pieces = 0;
    for (;;) {
        const auto dot = rest.find('.');
        // The last piece is checked before the loop ends, because substr with npos takes the whole
        // rest: "org.example" counts two pieces, "example" one, and "a..b" fails on its empty
        // piece.
        if (!isIdentifierPiece(rest.substr(0, dot))) return std::nullopt;
        ++pieces;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces < 2) return std::nullopt;
    return std::vector<std::string>{"reset", std::string(rawValue(service)), *bundleID};
}

}  // namespace quillbay
