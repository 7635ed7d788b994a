#pragma once
// The settings pane's small views, one look for every section: the section header,
// captions, the card surface, the status mark, the "Allow" pill and a model's download row.

#include <functional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "transcription/model-catalogue.hpp"

namespace quillbay::settings {

// The rounded card behind a view (corner 10, continuous), at the view's own size.
platform::ui::View settingsCard(platform::ui::View content);

struct SectionHeader {
    std::string title;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A note that takes the width offered and as many lines as it needs.
struct Caption {
    std::string text;
    platform::ui::Color colour;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A check and a short text that is never wrapped or cut.
struct StatusMark {
    std::string text;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// "Allow" with an outward arrow, a honey pill; its label names the permission and what to do.
struct AllowButton {
    std::string accessibilityLabel;
    std::function<void()> action;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A model's title and detail, its failure when it failed, and what fits its state: the
// progress with its percentage, "Retry", "Download", or the downloaded mark.
struct ModelRow {
    std::string title;
    std::string detail;
    transcription::ModelState state;
    std::function<void()> onDownload;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay::settings
