// Screen frames from an X11 display: RandR for where the displays lie, MIT-SHM (else a
// plain GetImage) to read the root window, libswscale to scale to the size asked for.
// Each capture has its own connection, used by one thread at a time, so Xlib needs no
// locks of its own.

#include "platform/audio/ffmpeg-entry-points.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/screen-grabber.hpp"
#include "platform/x11/x11-connection.hpp"

namespace platform {
namespace {

// The capture's own connection; a display that will not open is the grabber's error.
std::unique_ptr<X11Connection> openConnection(const std::optional<std::string>& name) {
    // Throws rather than returning null, so callers use the connection without a check of their
    // own.
    auto connection = X11Connection::open(name);
    if (!connection) throw ScreenGrabberError("the X display could not be opened");
    return connection;
}

// Lists the outputs that show a picture, with their place on the root window, the primary first.
std::vector<ScreenDisplay> displaysOf(Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<ScreenDisplay> found;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        // The "Current" call returns the configuration the server already holds, without making it
        // probe the hardware for new monitors, which can be slow.
        if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
            RROutput primary = XRRGetOutputPrimary(display, root);
            for (int i = 0; i < resources->noutput; ++i) {
                XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
                if (!output) continue;
                // An output without a CRTC shows nothing and so has no position or size to report.
                if (output->crtc != None && output->connection != RR_Disconnected) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                        if (crtc->width > 0 && crtc->height > 0) {
                            found.push_back({std::string(output->name, std::size_t(output->nameLen)), crtc->x, crtc->y,
                                             int(crtc->width), int(crtc->height), resources->outputs[i] == primary});
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(resources);
        }
    }
    // Without RandR, or with no active output, the whole default screen stands in as one primary
    // display, so the list is never empty.
    if (found.empty()) {
        int screen = DefaultScreen(display);
        found.push_back({"screen", 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true});
    }
    // The stable form keeps the server's order otherwise: outputs A, B, C with B primary come out
    // as B, A, C.
    std::stable_partition(found.begin(), found.end(), [](const ScreenDisplay& d) { return d.primary; });
    return found;
}

// Reads one rectangle of the root window again and again into the same image.
class RootReader {
public:
    // Prefers shared memory; when any step of that fails, shared_ stays false and read() uses
    // XGetImage. The connection is held by reference and must outlive the reader.
    RootReader(X11Connection& connection, const ScreenDisplay& area) : connection_(connection), area_(area) {
        Display* display = connection.display();
        int screen = DefaultScreen(display);
        if (XShmQueryExtension(display)) {
            // Created without pixel memory, because the segment's size depends on the
            // bytes_per_line Xlib chooses here. The image also keeps the address of segment_.
            image_ = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                     ZPixmap, nullptr, &segment_, unsigned(area.width), unsigned(area.height));
            if (image_) attachShared();
        }
    }
    // The server detaches first, and XSync waits until it has done so; then this process lets go
    // of the memory.
    ~RootReader() {
        // A lost connection takes every request with it; Xlib would wait forever for one.
        if (shared_ && !connection_.broken()) {
            XShmDetach(connection_.display(), &segment_);
            XSync(connection_.display(), False);
        }
        // Set as soon as shmat succeeds, so this also covers a segment the server refused to
        // attach.
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
        if (image_) {
            image_->data = nullptr;  // the segment, or nothing; never Xlib's to free
            XDestroyImage(image_);
        }
        if (plain_) XDestroyImage(plain_);
    }
    // A copy would free the same images and segment twice, and its image would still point at the
    // first reader's segment_.
    RootReader(const RootReader&) = delete;
    RootReader& operator=(const RootReader&) = delete;

    // The image just read, or null when the read failed.
    XImage* read() {
        Display* display = connection_.display();
        // The route is settled at construction; a failed shared read is reported, not retried
        // through XGetImage.
        if (shared_) {
            // Otherwise an error left by an earlier request would count against this read.
            X11Connection::clearProtocolError();
            if (XShmGetImage(display, connection_.root(), image_, area_.x, area_.y, AllPlanes) &&
                X11Connection::protocolError() == 0) {
                return image_;
            }
            return nullptr;
        }
        // An image returned earlier dies here, as a shared one is overwritten, so callers must
        // finish with it before the next read. XGetImage then replaces the pointer, with null on
        // failure, so it is not destroyed twice.
        if (plain_) XDestroyImage(plain_);
        X11Connection::clearProtocolError();
        plain_ = XGetImage(display, connection_.root(), area_.x, area_.y, unsigned(area_.width), unsigned(area_.height),
                           AllPlanes, ZPixmap);
        return X11Connection::protocolError() == 0 ? plain_ : nullptr;
    }

private:
    // Each early return leaves shared_ false, which selects the XGetImage route.
    void attachShared() {
        // Row length times height: 1920 by 1080 with 7680 bytes a row needs 8,294,400 bytes.
        int id = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(image_->height), IPC_CREAT | 0600);
        if (id < 0) return;
        void* address = shmat(id, nullptr, 0);
        // Removed now, freed when both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        // shmat signals failure with -1, not null.
        if (address == reinterpret_cast<void*>(-1)) return;
        segment_.shmid = id;
        segment_.shmaddr = image_->data = static_cast<char*>(address);
        segment_.readOnly = False;
        // XShmAttach only queues its request. The XSync after it makes a refusal arrive before
        // protocolError() is looked at.
        X11Connection::clearProtocolError();
        // A server that cannot map our segment (another IPC namespace) refuses the attach.
        if (XShmAttach(connection_.display(), &segment_)) XSync(connection_.display(), False);
        shared_ = X11Connection::protocolError() == 0 && !connection_.broken();
    }

    X11Connection& connection_;
    ScreenDisplay area_;
    XShmSegmentInfo segment_{};
    XImage* image_ = nullptr;
    XImage* plain_ = nullptr;
    bool shared_ = false;
};

// One running capture: a worker thread reads the area, turns each image into a frame and hands it
// to onFrame, until stop() or a failure, which it reports through onStopped.
class X11Capture final : public ScreenCapture {
public:
    X11Capture(std::optional<std::string> displayName, const ScreenDisplay& display, const ScreenCaptureSettings& settings,
               ScreenCaptureCallbacks callbacks)
        : connection_(openConnection(displayName)), area_(display), settings_(settings),
          callbacks_(std::move(callbacks)) {
        if (settings.width <= 0 || settings.height <= 0) throw ScreenGrabberError("the frame size is not valid");
        reader_ = std::make_unique<RootReader>(*connection_, area_);
        // Started last, once the size has been checked and the reader exists, because run() uses
        // both at once.
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // The worker is joined before the scaler is freed, since frameOf() uses it on that thread.
    ~X11Capture() override {
        stop();
        if (scaler_) ffmpeg::api().sws_freeContext(scaler_);
    }

    void stop() override {
        // A callback that stops its own capture only asks; the loop ends when it returns.
        if (std::this_thread::get_id() == worker_.get_id()) return void(worker_.request_stop());
        // Two threads may stop at once: the second waits here until the join is done, then finds
        // nothing left to join.
        std::lock_guard guard(stopping_);
        if (worker_.joinable()) {
            worker_.request_stop();
            worker_.join();
        }
    }

private:
    // The first frame is read at once, later ones at least the interval apart. With 0.1 s between
    // frames, a read and callback taking 0.03 s leave about 0.07 s of waiting; if they take 0.15 s
    // the next read follows immediately, and missed frames are not made up.
    void run(std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.minimumFrameInterval));
        auto next = Clock::now();
        // Guards no data; the condition variable needs a lock to wait with.
        std::mutex lock;
        while (!stop.stop_requested()) {
            {
                std::unique_lock guard(lock);
                // The predicate is never true, so a spurious wakeup does not cut the wait short;
                // only the deadline or a stop request ends it.
                wake_.wait_until(guard, stop, next, [] { return false; });
            }
            if (stop.stop_requested()) return;
            // From this read on, so that two frames are never closer than the interval.
            next = Clock::now() + interval;
            // Taken before the read, so the stamp is never later than the pixels.
            double time = captureClockSeconds();
            XImage* image = reader_->read();
            // A null image has two causes, and broken() decides which reason is given. Returning
            // ends the worker, so onStopped is its last callback.
            if (!image) {
                if (connection_->broken()) return end("the X display connection closed");
                return end("the screen could not be read");
            }
            // Both ways through frameOf() count on four bytes per pixel.
            if (image->bits_per_pixel != 32) return end("the screen's pixel format is not supported");
            if (callbacks_.onFrame) callbacks_.onFrame(frameOf(*image, time));
        }
    }

    // Each frame gets a buffer of its own, so a receiver may keep it while the reader overwrites
    // or frees its image.
    VideoFrame frameOf(const XImage& image, double time) {
        VideoFrame frame;
        frame.width = settings_.width;
        frame.height = settings_.height;
        // Frame rows are packed without padding: 1280 pixels take 5120 bytes.
        frame.bytesPerRow = std::size_t(frame.width) * 4;
        frame.presentationSeconds = time;
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(frame.bytesPerRow * std::size_t(frame.height));
        if (image.width == frame.width && image.height == frame.height) {
            // Copied row by row because the image's rows may be padded beyond the frame's.
            for (int row = 0; row < frame.height; ++row) {
                std::memcpy(pixels->data() + std::size_t(row) * frame.bytesPerRow,
                            image.data + std::size_t(row) * std::size_t(image.bytes_per_line), frame.bytesPerRow);
            }
        } else {
            // Returns the same context while sizes and formats stay the same, else frees it and
            // makes another, so the result must replace scaler_.
            scaler_ = ffmpeg::api().sws_getCachedContext(scaler_, image.width, image.height, AV_PIX_FMT_BGRA, frame.width, frame.height,
                                           AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            const std::uint8_t* source[] = {reinterpret_cast<const std::uint8_t*>(image.data)};
            int sourceStride[] = {image.bytes_per_line};
            std::uint8_t* target[] = {pixels->data()};
            int targetStride[] = {int(frame.bytesPerRow)};
            if (scaler_) ffmpeg::api().sws_scale(scaler_, source, sourceStride, 0, image.height, target, targetStride);
        }
        frame.pixels = std::move(pixels);
        return frame;
    }

    // Runs on the worker thread. A requested stop does not come through here, so onStopped tells
    // only of captures that ended by themselves.
    void end(const std::string& reason) {
        if (callbacks_.onStopped) callbacks_.onStopped(reason);
    }

private:
    // Declared before reader_, so it is destroyed after it; the reader's destructor still talks to
    // the server.
    std::unique_ptr<X11Connection> connection_;
    ScreenDisplay area_;
    ScreenCaptureSettings settings_;
    ScreenCaptureCallbacks callbacks_;
    std::unique_ptr<RootReader> reader_;
    SwsContext* scaler_ = nullptr;
    std::mutex stopping_;
    std::condition_variable_any wake_;
    std::jthread worker_;
};

// Holds only the display name; each listing and each capture opens its own connection.
class X11ScreenGrabber final : public ScreenGrabber {
public:
    explicit X11ScreenGrabber(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

    // The connection closes on return, which is fine as the result holds copies, names included.
    std::vector<ScreenDisplay> displays() override {
        auto connection = openConnection(displayName_);
        return displaysOf(connection->display());
    }

    std::unique_ptr<ScreenCapture> start(const ScreenDisplay& display, const ScreenCaptureSettings& settings,
                                         ScreenCaptureCallbacks callbacks) override {
        return std::make_unique<X11Capture>(displayName_, display, settings, std::move(callbacks));
    }

private:
    std::optional<std::string> displayName_;
};

}  // namespace

std::shared_ptr<ScreenGrabber> makeX11ScreenGrabber(std::optional<std::string> displayName) {
    return std::make_shared<X11ScreenGrabber>(std::move(displayName));
}

// Tries a real read of the top left pixel, because a display that opens may still refuse to give
// its contents.
bool x11ScreenIsReadable(std::optional<std::string> displayName) {
    try {
        auto connection = openConnection(displayName);
        X11Connection::clearProtocolError();
        XImage* pixel = XGetImage(connection->display(), connection->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
        bool read = pixel && X11Connection::protocolError() == 0 && !connection->broken();
        if (pixel) XDestroyImage(pixel);
        return read;
    } catch (const ScreenGrabberError&) {
        return false;
    }
}

}  // namespace platform
