#pragma once
// The people section of the Personalize screen: the recognition switch, the named people,
// the library scan, the removal of all voice data, and "Who is this?", the voices heard in
// several notes that nobody has named. It shows what the people model holds and hands every
// change to it; it keeps only what the user is typing.

#include <functional>
#include <string>

#include "platform/ui/view.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/people/model/people-texts.hpp"

namespace transcription {
class ModelInventory;
}

namespace quillbay {

class PeopleModel;

// The screens' text button: a filled pill, prominent or plain, dimmed and inert when disabled.
platform::ui::View personalizePill(std::string title, bool prominent, std::function<void()> action, bool disabled = false);
// A column of rows on the rounded card of the settings, 2 points inside it.
platform::ui::View personalizeCard(platform::ui::View rows);
// A glyph button dimmed and doing nothing while disabled.
platform::ui::View disabledGlyph(LibraryGlyphButton button, bool disabled);

// A section's heading: its title at its own size, then the trailing view (none: nothing).
struct PersonalizeHeading {
    std::string title;
    platform::ui::View trailing = {};
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct PeopleView {
    static constexpr std::string_view device = people::texts::device;

    PeopleModel* model = nullptr;
    transcription::ModelInventory* models = nullptr;
    // The user is about to type into a name field.
    std::function<void()> onWantsTyping;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
