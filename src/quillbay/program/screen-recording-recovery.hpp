#pragma once
// Rules about screen-recording grants: how the running program is signed and whether its
// grants survive a rebuild, whether a request should ask, reset a stale grant and ask,
// or send the user to the settings, whether a recording should ask at all, and the
// reset command with its check of the bundle identifier.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay {

enum class CodeSigningKind { unsigned_, adHoc, localCertificate, developerID };

namespace CodeSigning {

inline constexpr CodeSigningKind allKinds[] = {CodeSigningKind::unsigned_, CodeSigningKind::adHoc,
                                               CodeSigningKind::localCertificate, CodeSigningKind::developerID};

std::string_view rawValue(CodeSigningKind kind);
std::optional<CodeSigningKind> fromRawValue(std::string_view raw);
CodeSigningKind classify(bool isSigned, bool adHoc, const std::optional<std::string>& teamID,
                         const std::optional<std::string>& leafCommonName);
bool grantsSurviveRebuild(CodeSigningKind kind);
// The diagnostics' warning for builds that lose their grants.
std::optional<std::string> warning(CodeSigningKind kind);

}  // namespace CodeSigning

namespace ScreenRecordingRecovery {

enum class Action { ask, openSettings, resetAndAsk };

// A request that returns sooner showed no dialog.
inline constexpr double dialogSeconds = 0.5;

Action action(bool granted, bool asked, bool promptedThisLaunch, CodeSigningKind signing,
              const std::optional<std::string>& grantedIdentity, const std::optional<std::string>& currentIdentity);
bool opensPaneAfterRequest(bool granted, bool resetFailed, double elapsedSeconds);

}  // namespace ScreenRecordingRecovery

namespace ScreenRecordingPrompt {

enum class PromptAction { ask, proceedWithout, proceed };

PromptAction next(bool granted, bool asked, bool previouslyGranted);

}  // namespace ScreenRecordingPrompt

enum class TCCService { screenCapture, microphone };

namespace TCCReset {

inline constexpr std::string_view executable = "/usr/bin/tccutil";

std::string_view rawValue(TCCService service);
// "reset", the service, the identifier; none for an identifier that is not two or more
// dot-separated pieces of ASCII letters, digits and inner hyphens.
std::optional<std::vector<std::string>> arguments(TCCService service, const std::optional<std::string>& bundleID);

}  // namespace TCCReset

}  // namespace quillbay
