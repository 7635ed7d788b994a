#pragma once
// The notch panel's one line about updates: which single thing it says, in which words,
// and whether that has a consequence for the user (the panel tints it honey then, sky
// otherwise, and hides it when silent).

#include <optional>
#include <string>

#include "updates/update-install-step.hpp"
#include "updates/update-notice.hpp"

namespace updates {

struct PanelNotice {
    // The update just installed, until the user has seen it.
    struct WhatsNew {
        std::string version = {};               // the version now running
        std::optional<std::string> notes = {};  // its release notes
        bool operator==(const WhatsNew&) const = default;
    };

    enum class Kind { installing, whatsNew, update, silent };
    Kind kind = Kind::silent;
    UpdateInstallStep step = {};             // installing: any step but idle
    std::string version = {};                // whatsNew
    std::optional<std::string> notes = {};   // whatsNew
    UpdateNotice::Notice notice = {};        // update

    static PanelNotice installing(UpdateInstallStep step) { return {.kind = Kind::installing, .step = std::move(step)}; }
    static PanelNotice whatsNew(std::string version, std::optional<std::string> notes) {
        return {.kind = Kind::whatsNew, .version = std::move(version), .notes = std::move(notes)};
    }
    static PanelNotice update(UpdateNotice::Notice notice) { return {.kind = Kind::update, .notice = std::move(notice)}; }
    static PanelNotice silent() { return {}; }

    // An install under way hides the what's-new line and an offer; the what's-new line
    // hides an offer.
    static PanelNotice resolve(const UpdateInstallStep& install, const UpdateNotice::Notice& update,
                               const std::optional<WhatsNew>& whatsNew);

    std::string text() const;
    // An install step after which nothing happens without the user.
    bool carriesAConsequence() const;
    bool isSomething() const { return kind != Kind::silent; }

    bool operator==(const PanelNotice&) const = default;
};

}  // namespace updates
