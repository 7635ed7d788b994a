#pragma once
// The user's choice of AI mode and whether AI-folder copies include the recording's audio
// and screen video, kept across launches in the Ask-AI environment's user defaults. Main
// thread only.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/state.hpp"

namespace quillbay {

class AIChoice : public platform::ui::ObservableObject {
public:
    static constexpr std::string_view modeKey = "com.tarnwick.dudid.ai.modeId";
    static constexpr std::string_view includeMediaKey = "com.tarnwick.dudid.ai.includeMedia";

    // Made on first use with no mode and media off, then reloaded once.
    static AIChoice& shared();

    // Both keys read again from AskAI::environment().defaults; an absent key is no mode,
    // media off. Only a field whose value changes notifies.
    void reload();

    // The chosen mode's id as stored, whether or not the catalogue still has it. The
    // Use-with-AI window writes the mode key itself and then sets this.
    const std::optional<std::string>& modeID() const { return modeID_; }
    void setModeID(std::optional<std::string> id) { assign(modeID_, std::move(id)); }

    bool includeMedia() const { return includeMedia_; }
    // Writes the media key first, then the field. Throws what the defaults' write throws.
    void setIncludeMedia(bool on);

private:
    std::optional<std::string> modeID_;
    bool includeMedia_ = false;
};

}  // namespace quillbay
