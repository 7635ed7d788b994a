#pragma once
// Process-wide hooks through which views deep in the panel reach the window controller
// (they do nothing until it installs its own), and the flag by which a focused text field
// claims the Escape key.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/environment.hpp"

namespace quillbay {

namespace PanelActions {

// Each does nothing until replaced.
void setClosePanel(std::function<void()> action);
void setEndTyping(std::function<void()> action);
void setReviewPerson(std::function<void(const std::string& personID)> action);

void closePanel();
void endTyping();
void reviewPerson(const std::string& personID);

}  // namespace PanelActions

// The close action a view calls: its own when set, else the process-wide hook.
struct ClosePanelAction {
    std::function<void()> perform;
    void operator()() const {
        if (perform) perform();
        else PanelActions::closePanel();
    }
    // Actions cannot be compared: only two that both fall back to the hook are equal.
    bool operator==(const ClosePanelAction& other) const { return !perform && !other.perform; }
};

// The close action of the views below; the application sets none, so they reach the hook.
inline const platform::ui::EnvironmentKey<ClosePanelAction> closePanel{"closePanel", {}};

// Whether a focused text field owns Escape. Observers hear of real changes only.
class PanelEscape {
public:
    static PanelEscape& shared();

    bool ownedByField() const;
    void setOwnedByField(bool value);

    // Until removed with the returned token.
    std::uint64_t observe(std::function<void(bool)> observer);
    void removeObserver(std::uint64_t token);

private:
    mutable std::mutex lock_;
    bool ownedByField_ = false;
    std::uint64_t nextToken_ = 1;
    std::map<std::uint64_t, std::function<void(bool)>> observers_;
};

}  // namespace quillbay
