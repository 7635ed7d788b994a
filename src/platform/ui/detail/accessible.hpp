#pragma once
// The host's accessibility tree behind Qt's accessibility interfaces, which Qt's bridge
// exposes to assistive technology (AT-SPI on Linux).

#include <QAccessibleInterface>
#include <QWindow>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui::detail {

// The interface of a window showing host (Qt owns it once registered).
QAccessibleInterface* makeWindowAccessible(QWindow* window, ViewHost* host);
// Tells assistive technology that the focus moved to another node of window's tree (told
// holds the node last told of; nothing is told while it stays).
void tellFocus(QWindow* window, std::string& told);
// Tells assistive technology where the caret and the selection of the focused text field
// are, when they moved since told (the field, caret and anchor last told).
void tellCaret(QWindow* window, std::string& told);
// The announcer that speaks through Qt's bridge; silent while no assistive technology listens.
std::shared_ptr<Announcer> makeBridgeAnnouncer();
// Reads a tree back through Qt's interfaces, as assistive technology sees it.
AccessibilityNode readAccessible(QAccessibleInterface* interface);
// The text that Qt's text interface gives of the element of that label below interface;
// none when no such element has one.
std::optional<std::string> textThrough(QAccessibleInterface* interface, const std::string& label);

}  // namespace platform::ui::detail
