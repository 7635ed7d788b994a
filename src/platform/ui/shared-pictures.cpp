#include "platform/ui/detail/shared-pictures.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <unordered_map>
// After Qt's headers (Xlib's macros).
#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

#include "platform/ui/detail/x11-atom.hpp"

namespace platform::ui::detail {

namespace {

xcb_connection_t* xcbOf(void* connection) { return static_cast<xcb_connection_t*>(connection); }

// Calls take(rect) for the parts of pixels outside the rows [first, past) given, in order.
template <typename Take>
void eachPartBesideRows(QRect pixels, const std::vector<std::pair<int, int>>& rows, const Take& take) {
    for (const auto& [first, past] : rows) {
        if (pixels.isEmpty() || first > pixels.bottom()) break;
        if (past <= pixels.top()) continue;
        const QRect above(pixels.left(), pixels.top(), pixels.width(), first - pixels.top());
        if (!above.isEmpty()) take(above);
        pixels.setTop(past);
    }
    if (!pixels.isEmpty()) take(pixels);
}

xcb_connection_t* applicationConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The window's bits a pixel where its pixels are red, green and blue (and alpha, at 32) in
// 32-bit words of this machine's byte order, as the pictures hold them; 0 where not.
std::uint8_t depthInOurWords(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return 0;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const std::uint8_t depth = geometry && (geometry->depth == 24 || geometry->depth == 32) ? geometry->depth : 0;
    bool inWords = false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
        if (depth && formats.data->depth == depth) inWords = formats.data->bits_per_pixel == 32 && formats.data->scanline_pad == 32;
    bool fits = false;
    if (inWords && attributes) {
        for (auto screens = xcb_setup_roots_iterator(setup); screens.rem && !fits; xcb_screen_next(&screens))
            for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths))
                for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                    if (visuals.data->visual_id == attributes->visual)
                        fits = visuals.data->red_mask == 0xff0000 && visuals.data->green_mask == 0xff00 && visuals.data->blue_mask == 0xff;
    }
    std::free(geometry);
    std::free(attributes);
    return fits ? depth : 0;
}

// Whether the server runs on this machine: over a network it cannot be handed this process's
// memory.
bool onThisMachine(xcb_connection_t* connection) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

// Whether the server takes memory handed over as a file (MIT-SHM 1.2): that names no segment
// by number, which another namespace or another's segment could answer to.
bool takesMemoryAsFiles(xcb_connection_t* connection) {
    xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    const bool takes = version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    std::free(version);
    return takes;
}

// A window manager that resizes a window asks it to say when it has drawn the new size
// (_NET_WM_SYNC_REQUEST), and waits for that before it resizes it again. Qt answers once its
// own store has shown a frame; the pictures answer once they have.
class SyncRequests : public QAbstractNativeEventFilter {
public:
    explicit SyncRequests(xcb_connection_t* connection)
        : counter(internedAtom(connection, "_NET_WM_SYNC_REQUEST_COUNTER")),
          protocols_(internedAtom(connection, "WM_PROTOCOLS")),
          request_(internedAtom(connection, "_NET_WM_SYNC_REQUEST")) {
        qGuiApp->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type != protocols_ || client->format != 32 || client->data.data32[0] != request_) return false;
        if (auto found = asked.find(client->window); found != asked.end())
            found->second = (static_cast<std::uint64_t>(client->data.data32[3]) << 32) | client->data.data32[2];
        // Qt reads it too.
        return false;
    }

    // Per window shown through pictures: the value last asked for, 0 once answered.
    std::unordered_map<xcb_window_t, std::uint64_t> asked;
    // The property naming a window's counter.
    const xcb_atom_t counter;

private:
    xcb_atom_t protocols_, request_;
};

SyncRequests& syncRequests(xcb_connection_t* connection) {
    static SyncRequests* requests = new SyncRequests(connection);
    return *requests;
}

// The counter the window manager watches for the window, none if it has none.
std::uint32_t syncCounterOf(xcb_connection_t* connection, xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, syncRequests(connection).counter, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    std::uint32_t counter = 0;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        counter = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return counter;
}

// Within the picture; a list that grows past this is kept as its bounds.
constexpr std::size_t mostLaggingParts = 16;

void copyPixels(const QImage& from, QImage& to, const QRect& part) {
    const QRect pixels = part & to.rect();
    if (pixels.isEmpty()) return;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        std::memcpy(to.scanLine(y) + pixels.left() * 4, from.constScanLine(y) + pixels.left() * 4, static_cast<std::size_t>(pixels.width()) * 4);
}

// Whether this server can be handed the pictures at all; the same for every window of the
// connection, so asked once.
bool sharesMemoryAsFiles(xcb_connection_t* connection) {
    static xcb_connection_t* asked = nullptr;
    static bool shares = false;
    if (connection != asked) {
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
        shares = onThisMachine(connection) && shm && shm->present && takesMemoryAsFiles(connection);
        asked = connection;
    }
    return shares;
}

}  // namespace

std::unique_ptr<SharedPictures> SharedPictures::forWindow(const QWindow& window) {
    xcb_connection_t* connection = applicationConnection();
    if (!connection || !window.handle() || !sharesMemoryAsFiles(connection)) return nullptr;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const std::uint8_t depth = depthInOurWords(connection, id);
    if (!depth) return nullptr;
    return std::unique_ptr<SharedPictures>(new SharedPictures(connection, id, depth));
}

SharedPictures::SharedPictures(void* connection, std::uint32_t window, std::uint8_t depth)
    : connection_(connection), window_(window), depth_(depth) {
    xcb_connection_t* c = xcbOf(connection_);
    context_ = xcb_generate_id(c);
    const std::uint32_t noExposures = 0;
    xcb_create_gc(c, context_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    syncCounter_ = syncCounterOf(c, window_);
    if (syncCounter_) syncRequests(c).asked[window_] = 0;
}

SharedPictures::~SharedPictures() {
    if (syncCounter_) syncRequests(xcbOf(connection_)).asked.erase(window_);
    for (Picture& picture : pictures_) drop(picture);
    // The server is told only while the application's connection still stands.
    if (applicationConnection() == xcbOf(connection_)) {
        xcb_free_gc(xcbOf(connection_), context_);
        xcb_flush(xcbOf(connection_));
    }
}

bool SharedPictures::make(Picture& picture, QSize size, double scale) {
    const std::size_t bytes = static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height()) * 4;
    if (bytes == 0) return false;
    const int file = memfd_create("quillbay-picture", MFD_CLOEXEC);
    if (file < 0) return false;
    void* memory = ftruncate(file, static_cast<off_t>(bytes)) == 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0) : MAP_FAILED;
    if (memory == MAP_FAILED) {
        close(file);
        return false;
    }
    xcb_connection_t* c = xcbOf(connection_);
    const std::uint32_t segment = xcb_generate_id(c);
    // The connection closes the file once it has handed it over; the mapping stays.
    xcb_generic_error_t* refused = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, file, 1));
    if (refused) {
        std::free(refused);
        munmap(memory, bytes);
        return false;
    }
    picture.memory = static_cast<std::uint8_t*>(memory);
    picture.bytes = bytes;
    picture.segment = segment;
    picture.image = QImage(picture.memory, size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
    // The image is the only one to name the memory: it takes the scale without a copy of its own.
    picture.image.setDevicePixelRatio(scale);
    return true;
}

void SharedPictures::drop(Picture& picture) {
    if (!picture.memory) return;
    if (applicationConnection() == xcbOf(connection_)) {
        xcb_connection_t* c = xcbOf(connection_);
        if (picture.beingRead) xcb_discard_reply(c, picture.readBy);
        // The server takes requests in order: it lets go of the memory only after reading it.
        xcb_shm_detach(c, picture.segment);
    }
    picture.image = QImage();
    munmap(picture.memory, picture.bytes);
    picture = Picture{};
}

bool SharedPictures::read(Picture& picture, bool wait) {
    if (!picture.beingRead) return true;
    xcb_connection_t* c = xcbOf(connection_);
    if (wait) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus_cookie_t{picture.readBy}, nullptr));
    } else {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(c, picture.readBy, &reply, &error)) return false;
        std::free(reply);
        std::free(error);
    }
    picture.beingRead = false;
    return true;
}

QImage* SharedPictures::next(QSize size, bool whole, double scale, bool ahead) {
    catching_.clear();
    lagging_ = false;
    // Read from the one shown: the other may have been let go while frames stopped.
    const Picture& shown = pictures_[front_];
    if (!shown.memory || shown.image.size() != size || shown.image.devicePixelRatio() != scale) {
        for (Picture& picture : pictures_) drop(picture);
        if (!make(pictures_[0], size, scale) || !make(pictures_[1], size, scale)) {
            for (Picture& picture : pictures_) drop(picture);
            return nullptr;
        }
        front_ = drawn_ = 0;
        holds_ = false;
        drewWhole_ = true;
        return &pictures_[0].image;
    }
    holds_ = true;
    drewWhole_ = false;
    drewParts_.clear();
    // Read already: drawn over at once, the other keeps lagging.
    if (!ahead && read(pictures_[front_], false)) return drawingInto(front_);
    Picture& other = pictures_[1 - front_];
    if (!other.memory) {
        // Let go while frames stopped; where none is shared now, the front one once read.
        if (!make(other, size, scale)) {
            read(pictures_[front_], true);
            return drawingInto(front_);
        }
        // Made anew, it is all clear, as are the shown one's rows given back: those are not copied.
        behind_.clear();
        eachPartBesideRows(other.image.rect(), shown.clearRows, [&](const QRect& part) { behind_.push_back(part); });
    }
    // Both still being read: the older is read first.
    read(other, true);
    if (!whole) {
        catching_.swap(behind_);
        lagging_ = true;
    }
    behind_.clear();
    QImage* image = drawingInto(1 - front_);
    if (!ahead) catchUp();
    return image;
}

QImage* SharedPictures::drawingInto(int picture) {
    drawn_ = picture;
    // A frame may draw into any of its rows.
    pictures_[drawn_].clearRows.clear();
    return &pictures_[drawn_].image;
}

void SharedPictures::catchUp() {
    if (!std::exchange(lagging_, false)) return;
    for (const QRect& part : catching_) copyPixels(pictures_[front_].image, pictures_[drawn_].image, part);
    catching_.clear();
    ++caughtUp_;
}

void SharedPictures::drew(const QRect& pixels) {
    if (!pixels.isEmpty()) drewParts_.push_back(pixels);
}

void SharedPictures::put(Picture& picture, const std::vector<QRect>& parts) {
    xcb_connection_t* c = xcbOf(connection_);
    const QRect bounds = picture.image.rect();
    const auto width = static_cast<std::uint16_t>(bounds.width()), height = static_cast<std::uint16_t>(bounds.height());
    const auto putRows = [&](const QRect& pixels) {
        const auto x = static_cast<std::int16_t>(pixels.x()), y = static_cast<std::int16_t>(pixels.y());
        xcb_shm_put_image(c, window_, context_, width, height, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                          static_cast<std::uint16_t>(pixels.width()), static_cast<std::uint16_t>(pixels.height()), x, y, depth_,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, picture.segment, 0);
    };
    // Rows given back lie outside the window's cut: the server is not made to read them.
    for (const QRect& part : parts) eachPartBesideRows(part & bounds, picture.clearRows, putRows);
    if (picture.beingRead) xcb_discard_reply(c, picture.readBy);
    // Answered once the server has taken every request before it, the puts among them.
    picture.readBy = xcb_get_input_focus(c).sequence;
    picture.beingRead = true;
    xcb_flush(c);
    answerSyncRequest();
}

void SharedPictures::answerSyncRequest() {
    if (!syncCounter_) return;
    std::uint64_t& asked = syncRequests(xcbOf(connection_)).asked[window_];
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!asked || !x11 || !x11->display()) return;
    XSyncValue value;
    XSyncIntsToValue(&value, static_cast<unsigned>(asked & 0xffffffffu), static_cast<int>(asked >> 32));
    XSyncSetCounter(x11->display(), syncCounter_, value);
    XFlush(x11->display());
    asked = 0;
}

void SharedPictures::show(const std::vector<QRect>& parts) {
    Picture& picture = pictures_[drawn_];
    const QRect whole = picture.image.rect();
    if (!holds_) put(picture, {whole});
    else put(picture, parts);
    // The other picture now lags by what this frame drew.
    // (A picture made anew holds no frame and is drawn whole.)
    if (drewWhole_) {
        behind_.assign(1, whole);
    } else {
        behind_.insert(behind_.end(), drewParts_.begin(), drewParts_.end());
        if (behind_.size() > mostLaggingParts) {
            QRect bounds;
            for (const QRect& part : behind_) bounds |= part;
            behind_.assign(1, bounds);
        }
    }
    front_ = drawn_;
}

void SharedPictures::showAgain(const std::vector<QRect>& parts) {
    if (pictures_[front_].memory) put(pictures_[front_], parts);
}

void SharedPictures::letLaggingGo() {
    drop(pictures_[1 - front_]);
    behind_.clear();
}

void SharedPictures::giveBackClearRows(const std::vector<std::pair<int, int>>& spans) {
    Picture& shown = pictures_[front_];
    if (!shown.memory) return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto stride = static_cast<std::size_t>(shown.image.bytesPerLine());
    const int height = shown.image.height();
    shown.clearRows.clear();
    for (auto [first, past] : spans) {
        first = std::max(first, 0), past = std::min(past, height);
        if (first >= past) continue;
        shown.clearRows.emplace_back(first, past);
        // Only whole pages within the rows: the rest of a page may hold a row drawn on.
        const std::size_t start = (static_cast<std::size_t>(first) * stride + page - 1) / page * page;
        const std::size_t end = static_cast<std::size_t>(past) * stride / page * page;
        // The pages read as zeros (clear pixels) again until written.
        if (start < end) madvise(shown.memory + start, end - start, MADV_REMOVE);
    }
}

void SharedPictures::letGo() {
    for (Picture& picture : pictures_) drop(picture);
    behind_.clear();
    catching_.clear();
    lagging_ = false;
    front_ = 0;
    drawn_ = -1;
    holds_ = false;
}

void SharedPictures::drewWhole() {
    drewWhole_ = true;
    // Drawn over anyway.
    catching_.clear();
    lagging_ = false;
}

}  // namespace platform::ui::detail
