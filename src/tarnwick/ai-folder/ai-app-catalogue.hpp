#pragma once
// The AI apps recordings can be handed to, and the ways ("modes") each can be used: a mode
// either reads a folder on this computer (the hand-off copies a prompt naming the folder)
// or takes pasted words only. Fixed for the life of the process.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class AIAccess { localFolder, pasteOnly };

inline constexpr std::array<AIAccess, 2> allAIAccesses{AIAccess::localFolder, AIAccess::pasteOnly};

// "localFolder" or "pasteOnly".
std::string_view rawValue(AIAccess access);
// None for any text but the two raw values, exactly.
std::optional<AIAccess> aiAccessFromRawValue(std::string_view text);

struct AIMode {
    std::string id;  // unique across the catalogue; what the user's choice stores
    std::string name;
    AIAccess access = AIAccess::pasteOnly;
    std::string summary;
    std::vector<std::string> steps;  // what the user does in the app, in order
    std::string guideAnchor;  // fragment of the mode's section on the guide page

    bool operator==(const AIMode&) const = default;
};

struct AIApp {
    std::string id;
    std::string name;
    // Keys installed-app detection looks for, tried in order: a desktop entry's id or its
    // StartupWMClass for a bundle identifier, its Name= for an application name without ".app".
    std::vector<std::string> bundleIdentifiers;
    std::vector<std::string> applicationNames;
    std::vector<AIMode> modes;  // in display order

    bool operator==(const AIApp&) const = default;

    // Four apps in search order, built once.
    static const std::vector<AIApp>& catalogue();

    struct ModeMatch {
        const AIApp& app;
        const AIMode& mode;
    };
    // The first mode with exactly this id, apps and their modes in catalogue order.
    static std::optional<ModeMatch> mode(std::string_view id);
};

}  // namespace tarnwick
