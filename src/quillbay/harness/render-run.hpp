#pragma once
// The render run (`quillbay --render [--out DIR]`): draws every posed panel state offscreen
// on its backdrops, writes one PNG per state and backdrop and, beside them, texts.json (each
// state's shown texts), and prints a JSON summary of every file written and every failure
// met. Main thread only; no window is shown.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/task-group.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/harness/render-stage.hpp"

namespace quillbay::harness {

// Why one drawing produced no file: one sentence.
struct Failure {
    std::string message;
};

// The picture's size in points, or why there is none.
struct Drawn {
    platform::ui::Size points;
    std::optional<Failure> failure;
    std::string png;  // the bytes written
    std::vector<std::string> texts;  // what the drawn views' accessibility tree reads, when they are views
    bool ok() const { return !failure; }
};

// Every label, value, help and hint of the view's accessibility tree laid out at size, each
// once, in the order the tree holds them: what a reviewer or translator reads of a screen
// (after the input's presses; the pointer and focus only change its looks).
std::vector<std::string> shownTexts(const platform::ui::View& view, platform::ui::Size size, const RestingInput& input = {});

// The panel window, the canvas and the display x on its left edge for a shot on a backdrop.
struct Placement {
    platform::ui::Rect window;
    platform::ui::Size canvas;
    double originX = 0;
};
Placement placement(const Shot& shot, Backdrop backdrop);

// Renders the view once at scale, over black when opaque, with the input resting where it
// says, and writes it as PNG over any file of the path (whose folder must exist). A view of
// no size is laid out at its own.
Drawn writePNG(const platform::ui::View& view, double scale, bool opaque, const std::filesystem::path& path,
               std::optional<platform::ui::Size> size = std::nullopt, const RestingInput& input = {});
// Encodes the image and writes it as PNG over any file of the path; its size in points.
Drawn writeImage(const platform::ui::Image& image, const std::filesystem::path& path);
// Writes a picture encoded before over any file of the path.
Drawn writeEncoded(const Drawn& encoded, const std::filesystem::path& path);
// The stage of the shot on the backdrop, placed as the run draws it.
Stage stageFor(const Shot& shot, Backdrop backdrop);
// The shot's stage on the backdrop at 2 pixels per point; the canvas size in points.
Drawn draw(const Shot& shot, Backdrop backdrop, const std::filesystem::path& path);
// The same picture, drawn and not written.
platform::ui::Image render(const Shot& shot, Backdrop backdrop);

// Encodes and writes pictures on a few threads of its own while the caller draws the next,
// and hands each outcome back on the caller's thread in the order the pictures came, so a
// run records the same entries and failures in the same order as writing each in turn.
class PictureWriter {
public:
    explicit PictureWriter(std::size_t threads = 3);
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Takes the picture; done gets its outcome during a later write or finish. At most a
    // few pictures wait at once: write then waits for the oldest.
    void write(platform::ui::Image image, std::filesystem::path path, std::function<void(Drawn)> done);
    // Waits for every picture, handing each outcome back in order.
    void finish();

private:
    struct Pending {
        std::future<Drawn> outcome;
        std::function<void(Drawn)> done;
    };
    void handBack(bool wait);

    const std::size_t limit_;
    platform::TaskGroup group_;
    std::deque<Pending> pending_;
};

// What a run wrote and met, in order.
struct RenderRecord {
    std::filesystem::path output;  // absolute
    platform::JsonValue::Array written;
    std::vector<std::string> failures;
    std::int64_t states = 0;
    // Whether the desktop showed the tray item (none: the tray pass did not run).
    std::optional<bool> systemTray;
    // Each state's shown texts by state name, written as texts.json.
    std::map<std::string, std::vector<std::string>> texts;

    // Adds texts to the state's, each once.
    void addTexts(const std::string& state, const std::vector<std::string>& shown);
};

// The record's texts as texts.json holds them: an object of state name -> array of texts.
platform::JsonValue textsDocument(const RenderRecord& record);
// Writes texts.json into record.output; its failure joins the record's.
void writeTexts(RenderRecord& record);

// Pass 1: every panel shot on each of its backdrops, below record.output.
void panelPass(RenderRecord& record);
// Creates the folder with every missing parent; the failure text when it cannot.
std::optional<std::string> makeFolder(const std::filesystem::path& folder);
platform::JsonValue summary(const RenderRecord& record);
// The summary as printed: sorted keys, " : " and "\/" as the platform's writer spells them.
std::string summaryText(const RenderRecord& record);

// The whole mode: takes the process arguments, prints the summary, returns the status.
int run(const std::vector<std::string>& arguments);

}  // namespace quillbay::harness
