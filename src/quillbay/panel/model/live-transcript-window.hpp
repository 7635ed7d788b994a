#pragma once
// Cuts the live panel's runs to a window that starts at a word boundary: the newest
// characters while the panel follows the words, or everything after a frozen UTF-8 offset
// while the user reads back. Characters are extended grapheme clusters, never split.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/live-panel.hpp"

namespace quillbay::LiveTranscriptWindow {

// At most max characters from the end, starting after the first blank (U+0020) among
// them; cut inside a word only when they hold no blank.
std::string tail(std::string_view text, std::ptrdiff_t max);
// The newest runs holding at most about max characters. A run that is cut loses its
// block; a long word the cut would split is left out when a blank lies near.
std::vector<transcription::LivePanelRun> tail(const std::vector<transcription::LivePanelRun>& runs, std::ptrdiff_t max);
// The runs without their first bytes UTF-8 bytes, starting at a word.
std::vector<transcription::LivePanelRun> suffix(const std::vector<transcription::LivePanelRun>& runs, std::ptrdiff_t bytes);
// The offset in the new runs' text that corresponds to offset in the old runs' text.
std::ptrdiff_t reanchor(std::ptrdiff_t offset, const std::vector<transcription::LivePanelRun>& from, const std::vector<transcription::LivePanelRun>& to);
std::size_t utf8Count(const std::vector<transcription::LivePanelRun>& runs);

}  // namespace quillbay::LiveTranscriptWindow
