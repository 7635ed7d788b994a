#pragma once
// The store's command-line tool `quill` that ships beside the application, and the link in
// /usr/local/bin that makes it reachable from a terminal. It works with the user's own
// rights: where the folder is not writable it hands back the command to run instead.

#include <filesystem>
#include <string>
#include <variant>

namespace quillbay::program {

class CommandLineTool {
public:
    struct Failure {
        std::string message;  // the whole text for the user, possibly several lines
        bool operator==(const Failure&) const = default;
    };
    struct Installed {
        bool operator==(const Installed&) const = default;
    };
    using Result = std::variant<Installed, Failure>;

    // The `quill` beside the running program, linked from /usr/local/bin/quill.
    CommandLineTool();
    CommandLineTool(std::filesystem::path carried, std::filesystem::path link);

    const std::filesystem::path& carried() const { return carried_; }
    const std::filesystem::path& link() const { return link_; }

    // Whether this build carries the tool.
    bool isCarried() const;
    // Whether the link is a symbolic link whose destination is exactly the carried tool's path.
    bool isInstalled() const;
    // Replaces whatever is at the link path with a link to the carried tool.
    Result install() const;

    // The two-line message for a folder that cannot be written: the command that makes the
    // same link as an administrator, its path quoted so that pasting it runs nothing else.
    static std::string unwritableMessage(const std::filesystem::path& carried, const std::filesystem::path& link);

private:
    std::filesystem::path carried_;
    std::filesystem::path link_;
};

}  // namespace quillbay::program
