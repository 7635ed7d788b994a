/*
 * Draws the library's blockers as cards that fold open to show details, numbered steps and
 * buttons. BlockerCards() makes one card for each blocker in the document and passes it its open
 * state; the cards keep none themselves. A press on a header goes to the library model, which
 * holds the id of the open card, and the cards show the change when they are built again. Opening
 * addresses, revealing files and copying go through Effects, so they can be replaced.
 */
#include "quillbay/library/view/blocker-card.hpp"

#include <limits>

#include "platform/ui/application.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/quoted-text.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/library-texts.hpp"

namespace quillbay {

using namespace platform::ui;

// The null pasteboard stands for the general one, which is looked up when the copy button is
// pressed.
BlockerCard::Effects BlockerCard::Effects::live() {
    return {[](const std::string& address) { return openWebAddress(address); },
            [](const std::filesystem::path& path) { return revealFile(path); }, nullptr};
}

// The match is case-sensitive and looks only at the prefix; for an address that fails it, body()
// leaves out the open button.
bool BlockerCard::opensAddress(const std::string& address) {
    // A scheme, then the rest: "https://host/..." parses, "x-apple.systempreferences:..."
    // does too but nothing here opens it.
    return address.starts_with("https://") || address.starts_with("http://");
}

View BlockerCard::body() const {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const bool blocking = blocker.isBlocking();
    const Color tint = blocking ? Ink::blocking : Ink::honey;
    const std::string mark = blocking ? "exclamationmark.triangle.fill" : "exclamationmark.circle.fill";

    std::vector<View> headerItems = {
        SymbolImage(mark).font(TypeScale::microGlyph).foregroundColor(tint).frame(12, std::nullopt).accessibilityHidden(),
        Text(blocker.title).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1),
        Spacer(4),
    };
    // The hint word shows only while the card is closed; once open, the steps take its place.
    if (!open) headerItems.push_back(Text(blocking ? "fix" : "improve").font(TypeScale::micro).foregroundColor(tint.opacity(0.75)));
    headerItems.push_back(SymbolImage("chevron.right")
                              .font(TypeScale::chevron)
                              .foregroundColor(Ink::tertiary)
                              .rotationEffect(open ? 90 : 0)
                              .accessibilityHidden());
    // Returning the bare label keeps the button's own styling and press effect off the header.
    ButtonStyle plain = [](const ButtonConfiguration& configuration, ViewContext&) { return configuration.label; };
    // The rectangular content shape lets the empty stretch between title and chevron take presses
    // too.
    View header = Button(onToggle, HStack(std::move(headerItems), VerticalAlignment::center, 6).contentShape(Shape::rectangle()), plain);

    // The store quotes its commands and its own names: commands in the fixed-width face,
    // names in words.
    const auto said = [](const std::string& text) {
        // A quoted name is looked up in the library's own table first, and only a name missing
        // there is split into words by the general rule.
        return QuotedText(text, TypeScale::rowBody, Ink::primary, [](std::string_view name) {
            for (const auto& [identifier, words] : library::texts::storeIdentifierWords)
                if (identifier == name) return std::string(words);
            return identifierInWords(name);
        });
    };
    std::vector<View> card = {header};
    if (open) {
        card.push_back(said(blocker.detail)
                           .foregroundColor(Ink::secondary)
                           .lineSpacing(1)
                           .fixedSize(false, true));
        std::vector<View> steps;
        // Steps are numbered from 1 for the reader, while their view ids count from 0; the first
        // step shows "1" and has the id "0".
        for (std::size_t i = 0; i < blocker.steps.size(); ++i)
            steps.push_back(HStack({Text(std::to_string(i + 1))
                                        .font(TypeScale::micro)
                                        .foregroundColor(Ink::tertiary)
                                        .frame(12, 12)
                                        .background(Fill(Shape::circle(), Color::white(0.08))),
                                    said(blocker.steps[i])
                                        .foregroundColor(Ink::primary)
                                        .lineSpacing(1)
                                        .fixedSize(false, true)},
                                   VerticalAlignment::top, 6)
                                .id(std::to_string(i)));
        card.push_back(VStack(std::move(steps), HorizontalAlignment::leading, 4));
        std::vector<View> actions;
        const auto pill = [](bool prominent) { return PillButton{prominent, std::nullopt, true, PillButton::PressTreatment::darken}; };
        // The button needs both an address and a scheme that can be opened. Without a label of its
        // own it gets the general one.
        if (blocker.openUrl && opensAddress(*blocker.openUrl)) {
            const std::string label = blocker.openLabel.value_or(library::texts::openRemedy);
            actions.push_back(Button([opener = effects.openAddress, address = *blocker.openUrl] { if (opener) opener(address); }, Text(label),
                                     pill(true)));
        }
        if (blocker.copyPath) {
            const std::string path = *blocker.copyPath;
            // The lambdas copy the path and the effect, so they do not depend on this card value
            // still existing when pressed.
            actions.push_back(Button(
                [pasteboard = effects.pasteboard, path] { (pasteboard ? pasteboard : Pasteboard::general())->setString(path); },
                Text("Copy path"), pill(false)));
            actions.push_back(Button([reveal = effects.reveal, path] { if (reveal) reveal(path); }, Text("Reveal"), pill(false)));
        }
        card.push_back(HStack(std::move(actions), VerticalAlignment::center, 6).padding(EdgeInsets{2, 0, 0, 0}));
    }
    // One shape serves fill and border, so their corners match; both grow stronger when the card
    // is open.
    const Shape surface = Shape::roundedRectangle(10);
    return VStack(std::move(card), HorizontalAlignment::leading, 6)
        .padding(EdgeInsets{6, 8, 6, 8})
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(ZStack({Fill(surface, tint.opacity(open ? 0.10 : 0.07)), StrokeBorder(surface, tint.opacity(open ? 0.28 : 0.18), 1)}));
}

// Gives an empty view when no document is loaded or it has no blockers. The buttons keep a pointer
// to the library, which must outlive the views.
View BlockerCards(Library& library) {
    const auto& document = library.document();
    if (!document || document->blockers.empty()) return View();
    std::vector<View> cards;
    Library* model = &library;
    for (const Blocker& blocker : document->blockers) {
        const bool open = library.openBlocker() == blocker.id;
        // open is the state at the time of drawing: an open card's press clears the id, a closed
        // card's press sets its own. As the model holds a single id, opening one card closes the
        // other.
        cards.push_back(View(BlockerCard{blocker, open, [model, id = blocker.id, open] {
                                             model->setOpenBlocker(open ? std::nullopt : std::optional<std::string>(id));
                                         }})
                            .id(blocker.id));
    }
    return VStack(std::move(cards), HorizontalAlignment::leading, 6);
}

}  // namespace quillbay
