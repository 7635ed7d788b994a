/*
 * Runs the whole render: it parses the arguments, hands over to a sub-mode if one is named, and
 * otherwise draws every pass into one RenderRecord, writes the shown texts and prints a JSON
 * summary. Panel pictures are drawn on the calling thread, while PictureWriter encodes and writes
 * them in a task group and returns the outcomes in the order given. The smaller functions work out
 * canvas sizes, replay a shot's input, collect accessibility texts and write PNG files, returning
 * a Drawn that holds either the picture's data or a failure. The order in run() matters: the
 * passes fill the record, writeTexts() reads it and may add a failure, and the summary comes last.
 */
#include "quillbay/harness/render-run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-passes.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/harness/updates-walk.hpp"
#include "quillbay/harness/website-assets.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/shell/panel-frames.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

// summary() states the scale as a literal 2 of its own, so a change here has to be made there as
// well.
constexpr double panelScale = 2;
constexpr double displayWidth = 1512, displayHeight = 982;

// A plain write over any file of the name; the system's words when it fails.
std::optional<std::string> writeBytes(const fs::path& path, const std::string& bytes) {
    // Opening truncates an existing file at once, so a write that fails later leaves a partial
    // file and not the old one. The mode applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return platform::errorText(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A single call may take fewer bytes than offered, so the loop goes on from the count
        // reached so far.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // An interrupted call is no failure; the same bytes are offered again.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno, which would then report the wrong
            // cause.
            const int error = errno;
            ::close(fd);
            return platform::errorText(error);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing, so this result decides the outcome
    // too.
    if (::close(fd) != 0) return platform::errorText(errno);
    return std::nullopt;
}


JsonValue pointsObject(ui::Size size) {
    return JsonValue::object({{"w", JsonValue::number(size.width)}, {"h", JsonValue::number(size.height)}});
}

fs::path absoluteFolder(const std::string& given) {
    std::error_code error;
    fs::path path = fs::absolute(given, error);
    if (error) path = given;
    // Folds "." and ".." by text alone, without following symbolic links. A trailing slash
    // survives that step and is cut afterwards: "/a/b/../c/" becomes "/a/c/" and then "/a/c". The
    // length check keeps the root "/" intact.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void collectTexts(const ui::AccessibilityNode& node, std::vector<std::string>& texts) {
    // A node's own texts come before those of its children, and a text seen earlier anywhere in
    // the tree is skipped, so the list is in order of first appearance.
    for (const std::string* text : {&node.label, &node.value, &node.help, &node.hint})
        if (!text->empty() && std::find(texts.begin(), texts.end(), *text) == texts.end()) texts.push_back(*text);
    for (const ui::AccessibilityNode& child : node.children) collectTexts(child, texts);
}

}  // namespace

std::vector<std::string> shownTexts(const ui::View& view, ui::Size size, const RestingInput& input) {
    ui::ViewHost host(view, size);
    // The update has to come before the presses, the same sequence writePNG() uses for measuring;
    // otherwise the texts could belong to another state than the picture.
    if (input.appeared) host.update();
    pressAndChoose(host, input);
    std::vector<std::string> texts;
    collectTexts(host.accessibilityTree(), texts);
    return texts;
}

void RenderRecord::addTexts(const std::string& state, const std::vector<std::string>& shown) {
    // Indexing creates the entry even when nothing is shown, so such a state appears in the texts
    // file with an empty list.
    std::vector<std::string>& held = texts[state];
    for (const std::string& text : shown)
        if (std::find(held.begin(), held.end(), text) == held.end()) held.push_back(text);
}

JsonValue textsDocument(const RenderRecord& record) {
    JsonValue::Object states;
    for (const auto& [state, shown] : record.texts) {
        JsonValue::Array array;
        for (const std::string& text : shown) array.push_back(JsonValue::string(text));
        states.emplace_back(state, JsonValue::array(std::move(array)));
    }
    return JsonValue::object(std::move(states));
}

std::optional<std::string> makeFolder(const fs::path& folder) {
    std::error_code error;
    // Creates missing parents too, and an existing folder is no error, which is why callers may
    // ask for the same folder repeatedly.
    fs::create_directories(folder, error);
    if (error) return fmt::format("{}: {}", folder.string(), error.message());
    return std::nullopt;
}

// Fails in three steps: an empty image, a failed encoding, a failed write. The encoded bytes are
// kept in the result on success because the comparison of schemes works on them and does not read
// the file back.
Drawn writeImage(const ui::Image& image, const fs::path& path) {
    if (image.isEmpty()) return {{}, Failure{"ImageRenderer produced no bitmap"}, {}, {}};
    std::optional<std::string> png = image.pngData();
    if (!png) return {{}, Failure{"the bitmap could not be encoded as PNG"}, {}, {}};
    if (auto error = writeBytes(path, *png)) return {{}, Failure{*error}, {}, {}};
    return {image.size(), std::nullopt, std::move(*png), {}};
}

// Saves a picture that is already encoded under a further path, without encoding it again; points
// and texts carry over unchanged.
Drawn writeEncoded(const Drawn& encoded, const fs::path& path) {
    if (auto error = writeBytes(path, encoded.png)) return {{}, Failure{*error}, {}, {}};
    return encoded;
}

// Works out how much of the simulated screen a picture shows. Heights are measured from the
// bottom, so the display height less the window's lower edge is the part from the top of the
// screen down to it. With a lower edge at 782 that is 200, and the canvas becomes 200 + 16 + 76 =
// 292 points high.
Placement placement(const Shot& shot, Backdrop backdrop) {
    Placement p;
    p.window = PanelFrames::windowFrame(simulatedGeometry(shot.hasDudid), Motion::preset);
    // These two backdrops show the full display width with 16 points on either side: 1512 + 32 =
    // 1544, starting at -16. The others centre the canvas on the window and leave 76 points each
    // side.
    if (backdrop == Backdrop::display || backdrop == Backdrop::desktop) {
        p.canvas.width = displayWidth + 32;
        p.originX = -16;
    } else {
        p.canvas.width = p.window.width + 152;
        p.originX = p.window.midX() - p.canvas.width / 2;
    }
    // The bezel, the display down to the window's bottom edge, and 76 points below it.
    p.canvas.height = (displayHeight - p.window.minY()) + 16 + 76;
    return p;
}

Drawn writePNG(const ui::View& view, double scale, bool opaque, const fs::path& path, std::optional<ui::Size> size,
               const RestingInput& input) {
    // Applied before measuring as well as drawing, so that the size, the picture and the texts all
    // come from the same view.
    const ui::View drawn = view.environment(offscreenRender, true);
    ui::Size frame = size.value_or(ui::Size{});
    if (!size) {
        // With no size given, a throwaway host of 1 by 1 asks the view for its natural size. The
        // input is replayed first because a press or choice may change what has to fit.
        ui::ViewHost measure(drawn, {1, 1});
        if (input.appeared) measure.update();
        pressAndChoose(measure, input);
        frame = measure.sizeThatFits(ui::ProposedSize::unspecified());
    }
    if (frame.width <= 0 || frame.height <= 0) return {{}, Failure{"ImageRenderer produced no bitmap"}, {}, {}};
    Drawn written = writeImage(renderWithInput(drawn, frame, scale, opaque ? ui::Color::black() : ui::Color::clear(), input), path);
    // Taken only after a successful write, and from a fresh host that replays the input, so the
    // texts match the state in the picture.
    if (written.ok()) written.texts = shownTexts(drawn, frame, input);
    return written;
}

Stage stageFor(const Shot& shot, Backdrop backdrop) {
    const Placement p = placement(shot, backdrop);
    const DudidGeometry geometry = simulatedGeometry(shot.hasDudid);
    // The final 16 is the same margin that placement() adds above the display and, for the
    // full-width backdrops, at the sides; the values have to stay equal.
    return Stage{shot, backdrop, p.window, p.canvas, p.originX, geometry.screenFrame, geometry.dudidRect, 16};
}

ui::Image render(const Shot& shot, Backdrop backdrop) {
    const Placement p = placement(shot, backdrop);
    return renderWithInput(stageFor(shot, backdrop).view().environment(offscreenRender, true), p.canvas, panelScale, ui::Color::black(),
                           shot.drawnInput());
}

Drawn draw(const Shot& shot, Backdrop backdrop, const fs::path& path) {
    Drawn drawn = writeImage(render(shot, backdrop), path);
    // Replaces the size reported by the image with the canvas size in points.
    if (drawn.ok()) drawn.points = placement(shot, backdrop).canvas;
    return drawn;
}

// The limit is twice the thread count and at least 2: four threads allow 8 pictures in waiting,
// and a count of zero is treated as one for this sum.
PictureWriter::PictureWriter(std::size_t threads) : limit_(2 * std::max<std::size_t>(threads, 1)), group_(threads) {}

// Does not hand back outcomes that are still waiting, so finish() has to be called first or their
// callbacks never run.
PictureWriter::~PictureWriter() = default;

void PictureWriter::write(ui::Image image, fs::path path, std::function<void(Drawn)> done) {
    // A packaged task can only be moved. Holding it through a shared pointer lets the lambda given
    // to the group be copied, and the future is taken before the task is handed over.
    auto task = std::make_shared<std::packaged_task<Drawn()>>(
        [image = std::move(image), path = std::move(path)] { return writeImage(image, path); });
    pending_.push_back({task->get_future(), std::move(done)});
    group_.add([task](const platform::CancellationToken&) { (*task)(); });
    // Over the limit, the drawing thread waits for the oldest picture, which bounds how many
    // images are held in memory. With a limit of 8, the ninth waiting picture causes the wait.
    handBack(pending_.size() > limit_);
}

void PictureWriter::finish() {
    while (!pending_.empty()) handBack(true);
}

void PictureWriter::handBack(bool wait) {
    // The oldest first, and only the oldest may be waited for: the order stays as given.
    while (!pending_.empty()) {
        Pending& front = pending_.front();
        // Asks without waiting. An unfinished picture at the front also holds back finished ones
        // behind it, which is what keeps the order.
        if (!wait && front.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        Drawn drawn = front.outcome.get();
        // The callback is moved out before the entry is removed, since the reference to the front
        // is invalid after that. It runs on the thread that called write() or finish(), so it can
        // change the record without a lock.
        std::function<void(Drawn)> done = std::move(front.done);
        pending_.pop_front();
        done(std::move(drawn));
        // At most one wait per call; after that, only pictures that are already done are handed
        // back.
        wait = false;
    }
}

void panelPass(RenderRecord& record) {
    std::vector<Shot> list;
    try {
        list = shots();
    } catch (const FixtureError& error) {
        // A broken fixture must not pass for an empty library: nothing of the pass is drawn.
        record.failures.push_back(fmt::format("panel shots: {}", error.what()));
        return;
    }
    record.states += static_cast<std::int64_t>(list.size());
    // Pictures are drawn here in turn and written meanwhile; each outcome lands in the
    // record in the order drawn, so a failed folder still comes before a later write's.
    PictureWriter writer;
    for (const Shot& shot : list) {
        const DudidGeometry geometry = simulatedGeometry(shot.hasDudid);
        const JsonValue window = rectDict(PanelFrames::windowFrame(geometry, Motion::preset));
        const JsonValue body = rectDict(shot.bodyRect(geometry));
        // Texts are taken once per shot, from its first backdrop and before any picture is
        // written, so they are recorded even if every write fails.
        if (!shot.backdrops.empty()) {
            const Backdrop first = shot.backdrops.front();
            record.addTexts(shot.name, shownTexts(stageFor(shot, first).view().environment(offscreenRender, true),
                                                  placement(shot, first).canvas, shot.drawnInput()));
        }
        for (Backdrop backdrop : shot.backdrops) {
            const std::string folderName(outputName(backdrop));
            const fs::path folder = record.output / folderName;
            if (auto failure = makeFolder(folder)) {
                // Waits for the pictures already under way, so that their failures enter the
                // record ahead of this one.
                writer.finish();
                record.failures.push_back(*failure);
                continue;
            }
            const fs::path file = folder / (shot.name + ".png");
            const ui::Size points = placement(shot, backdrop).canvas;
            // The record is held by reference and everything else by value, because the callback
            // may run when the loop is already at another shot. The canvas size comes along since
            // the writer's result reports the image's own size.
            writer.write(render(shot, backdrop), file, [&record, name = shot.name, folderName, file, points, window, body](Drawn drawn) {
                if (!drawn.ok()) {
                    record.failures.push_back(fmt::format("{}/{}: {}", name, folderName, drawn.failure->message));
                    return;
                }
                record.written.push_back(JsonValue::object({
                    {"shot", JsonValue::string(name)},
                    {"backdrop", JsonValue::string(folderName)},
                    {"path", JsonValue::string(file.string())},
                    {"points", pointsObject(points)},
                    {"window", window},
                    {"body", body},
                }));
            });
        }
    }
    // Needed before returning: outcomes still waiting would otherwise be missing from the record.
    writer.finish();
}

void writeTexts(RenderRecord& record) {
    if (auto failure = makeFolder(record.output)) {
        record.failures.push_back(*failure);
        return;
    }
    const fs::path file = record.output / "texts.json";
    std::optional<std::string> failure;
    try {
        // Building the JSON text may throw, while writing reports through its return value. Both
        // end up as one failure line, and the run goes on to its summary.
        failure = writeBytes(file, textsDocument(record).dumpPrettySorted() + "\n");
    } catch (const platform::JsonError& error) {
        failure = error.what();
    }
    if (failure) record.failures.push_back(fmt::format("{}: {}", file.string(), *failure));
}

JsonValue summary(const RenderRecord& record) {
    JsonValue::Array failures;
    for (const auto& failure : record.failures) failures.push_back(JsonValue::string(failure));
    // Always asks for the geometry with the rectangle, whatever the shots used, because the
    // summary dereferences that optional below.
    const DudidGeometry geometry = simulatedGeometry(true);
    // The image count and "ok" are derived from the record's lists at this moment, so nothing may
    // be added to the record afterwards. The tray field stays null unless the tray pass has set
    // it.
    return JsonValue::object({
        {"display_corner_radius", JsonValue::integer(24)},
        {"failures", JsonValue::array(std::move(failures))},
        {"images", JsonValue::integer(static_cast<std::int64_t>(record.written.size()))},
        {"dudid_rect", rectDict(*geometry.dudidRect)},
        {"ok", JsonValue::boolean(record.failures.empty())},
        {"output", JsonValue::string(record.output.string())},
        {"scale", JsonValue::integer(2)},
        {"screen_frame", rectDict(geometry.screenFrame)},
        {"states", JsonValue::integer(record.states)},
        {"system_tray", record.systemTray ? JsonValue::boolean(*record.systemTray) : JsonValue()},
        {"written", JsonValue::array(record.written)},
    });
}

std::string summaryText(const RenderRecord& record) {
    return summary(record).dumpPrettySorted({.spaceBeforeColon = true, .escapeSlashes = true});
}

int run(const std::vector<std::string>& arguments) {
    const shell::CommandLine line(arguments);
    // The sub-modes take over completely, the website assets first.
    if (line.has("--website-assets")) return websiteAssets(arguments);
    if (line.has("--updates-walk")) return UpdatesWalk::run(arguments);

    RenderRecord record;
    // Without "--out" the folder is "renders" under the working directory. Making it absolute here
    // gives every path in the summary the same full form.
    record.output = absoluteFolder(line.valueAfter("--out").value_or("renders"));
    panelPass(record);
    secondaryPasses(record);
    writeTexts(record);

    std::string text;
    try {
        // If the summary cannot be built, nothing goes to standard output: the message goes to
        // standard error and the exit code is 1.
        text = summaryText(record);
    } catch (const platform::JsonError& error) {
        std::fputs(fmt::format("quillbay --render: the summary could not be written: {}\n", error.what()).c_str(), stderr);
        return 1;
    }
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    // The summary is printed in either case, so a caller that gets exit code 1 can still read the
    // failures from it.
    return record.failures.empty() ? 0 : 1;
}

}  // namespace quillbay::harness
