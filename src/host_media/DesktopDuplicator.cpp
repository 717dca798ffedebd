#include "host_media/DesktopDuplicator.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "host_media/CaptureAlgorithms.h"

namespace brelin {

namespace {

constexpr const char* kTag = "DesktopDuplicator";
constexpr uint64_t kReinitIntervalUs = 250'000;
constexpr uint64_t kPointerPollUs = 4'000;  // the X server sends no motion events to a bystander
constexpr uint64_t kGetImageErrorLogIntervalUs = 2'000'000;
constexpr uint32_t kDefaultWidth = 1920, kDefaultHeight = 1080;

// Process-wide, like the screen it throttles.
std::atomic<uint64_t> g_lastGetImageErrorLog{0};

void LogLine(LogLevel level, const std::ostringstream& s) {
    Log(level, kTag, s.str());
}

std::string Hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

template <typename T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

uint32_t ErrorCode(xcb_generic_error_t* e) {
    uint32_t code = e ? e->error_code : 0;
    std::free(e);
    return code;
}

}  // namespace

void DesktopDuplicator::FreeDeleter::operator()(void* p) const {
    std::free(p);
}

DesktopDuplicator::DesktopDuplicator() : DesktopDuplicator(Options{}) {}

DesktopDuplicator::DesktopDuplicator(Options options) : options_(std::move(options)) {
    if (EnvIsSet("BRELIN_CAPTURE_FALLBACK")) options_.forceGetImage = true;
}

DesktopDuplicator::~DesktopDuplicator() {
    Reset();
}

// ---------------------------------------------------------------------------------------------
// Connection

bool DesktopDuplicator::Connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    Disconnect();
    const char* name = options_.displayName.empty() ? nullptr : options_.displayName.c_str();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(name, &screen);
    if (int err = xcb_connection_has_error(c)) {
        std::ostringstream s;
        s << "Cannot connect to X display " << (name ? name : "(DISPLAY)") << ": connection error " << err;
        LogLine(Debug, s);
        xcb_disconnect(c);
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return false;
    }
    conn_ = c;
    screenNumber_ = screen;
    root_ = it.data->root;
    if (name) {
        displayLabel_ = name;
    } else {
        const char* env = std::getenv("DISPLAY");
        displayLabel_ = env ? env : "";
    }
    // Size changes arrive as ConfigureNotify of the root window (and RandR notifications).
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    return true;
}

void DesktopDuplicator::Disconnect() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    root_ = 0;
    haveDamageEvents_ = haveXfixesEvents_ = haveRandrEvents_ = false;
    sizeCheckPending_ = false;
}

bool DesktopDuplicator::ReadScreenSize(uint32_t& width, uint32_t& height) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    if (!g) return false;
    width = g->width;
    height = g->height;
    return true;
}

bool DesktopDuplicator::CheckPixelFormat(std::string& why) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    std::ostringstream s;
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || std::endian::native != std::endian::little) {
        why = "image byte order is not little-endian";
        return false;
    }
    int bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
    if (bpp != 32) {
        s << "depth " << int(screen->root_depth) << " uses " << bpp << " bits per pixel, not 32";
        why = s.str();
        return false;
    }
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != screen->root_depth) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual) continue;
            if (v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff) return true;
            s << "root visual masks " << Hex(v.data->red_mask) << "/" << Hex(v.data->green_mask) << "/"
              << Hex(v.data->blue_mask) << " are not BGRX";
            why = s.str();
            return false;
        }
    }
    why = "root visual not found";
    return false;
}

void DesktopDuplicator::DrainEvents() {
    if (!conn_) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        uint8_t type = ev->response_type & 0x7f;
        if (type == 0) {
            auto* e = reinterpret_cast<xcb_generic_error_t*>(ev);
            std::ostringstream s;
            s << "X error " << int(e->error_code) << " (request " << int(e->major_code) << "." << int(e->minor_code)
              << ")";
            LogLine(Debug, s);
        } else if (haveDamageEvents_ && type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
            damagePending_ = true;
        } else if (haveXfixesEvents_ && type == xfixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY) {
            cursorPending_ = true;
        } else if (haveRandrEvents_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
            sizeCheckPending_ = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
            if (e->window == root_) sizeCheckPending_ = true;
        }
        std::free(ev);
    }
}

bool DesktopDuplicator::QueryPointer(PointerState& state) {
    Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    if (!r) return false;
    state.sameScreen = r->same_screen != 0;
    state.rootX = r->root_x;
    state.rootY = r->root_y;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

bool DesktopDuplicator::Initialize() {
    Reset();
    if (options_.forceGetImage) {
        Log(Info, kTag, "GetImage fallback engine forced by configuration (BRELIN_CAPTURE_FALLBACK).");
    } else if (SetupX11Engine()) {
        getImageMode_ = false;
        initialized_ = true;
        return true;
    } else {
        Log(Warn, kTag,
            "X11 SHM/XDamage capture unavailable on current display configuration. Initializing high-speed "
            "GetImage fallback...");
    }
    if (!SetupGetImageFallback()) {
        Log(Error, kTag, "Failed to initialize both X11 SHM and GetImage capture engines.");
        return false;
    }
    getImageMode_ = true;
    initialized_ = true;
    desktopWidth_ = fbWidth_;
    desktopHeight_ = fbHeight_;
    Log(Info, kTag, "Screen capture successfully initialized using GetImage fallback engine.");
    return true;
}

void DesktopDuplicator::Reset() {
    ReleaseX11Engine();
    ReleaseGetImageFallback();
    Disconnect();
    initialized_ = false;
    getImageMode_ = false;
    earliestReinit_ = 0;
    desktopWidth_ = 0;
    desktopHeight_ = 0;
    pointerReported_ = false;
    haveCursorSerial_ = false;
}

// ---------------------------------------------------------------------------------------------
// X11 engine

bool DesktopDuplicator::SetupX11Engine() {
    ReleaseX11Engine();
    if (!Connect()) return false;

    const xcb_setup_t* setup = xcb_get_setup(conn_);
    std::string vendor(xcb_setup_vendor(setup), size_t(xcb_setup_vendor_length(setup)));
    {
        std::ostringstream s;
        s << "Scanning X server 0: " << vendor << " (release " << setup->release_number << ")";
        LogLine(Info, s);
    }
    uint32_t w = 0, h = 0;
    if (!ReadScreenSize(w, h)) return false;
    w = RoundDownEven(w);
    h = RoundDownEven(h);
    {
        std::ostringstream s;
        s << "  Attempting screen " << screenNumber_ << " (" << displayLabel_ << " " << w << "x" << h
          << ") on X server 0...";
        LogLine(Info, s);
    }
    auto fail = [&](const std::string& why) {
        std::ostringstream s;
        s << "X11 capture set-up failed on X server 0 screen " << screenNumber_ << ": " << why;
        LogLine(Warn, s);
        ReleaseX11Engine();
        return false;
    };
    std::string why;
    if (w == 0 || h < 2) return fail("empty screen");
    if (!CheckPixelFormat(why)) return fail(why);

    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (!shmExt || !shmExt->present) return fail("MIT-SHM extension missing");
    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!damageExt || !damageExt->present) return fail("DAMAGE extension missing");
    const xcb_query_extension_reply_t* fixesExt = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!fixesExt || !fixesExt->present) return fail("XFIXES extension missing");
    const xcb_query_extension_reply_t* randrExt = xcb_get_extension_data(conn_, &xcb_randr_id);

    {
        Reply<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
        if (!v) return fail("MIT-SHM version query failed");
    }
    {
        // XFixes must be told the client's version before its regions and cursor requests work.
        Reply<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
        if (!v || v->major_version < 2) return fail("XFIXES 2 or later required");
    }
    {
        Reply<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
        if (!v) return fail("DAMAGE version query failed");
    }

    // One segment: the frame image, then as much again to stage partial grabs.
    size_t frameBytes = size_t(w) * h * 4;
    size_t size = frameBytes * 2;
    int shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmId < 0) return fail("shmget failed: " + std::to_string(errno));
    void* addr = shmat(shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        int err = errno;
        shmctl(shmId, IPC_RMID, nullptr);
        return fail("shmat failed: " + std::to_string(err));
    }
    uint32_t seg = xcb_generate_id(conn_);
    uint32_t attachError = ErrorCode(xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, uint32_t(shmId), 0)));
    // Marked for removal at once: the segment goes away when both sides have detached, even
    // after a crash.
    shmctl(shmId, IPC_RMID, nullptr);
    if (attachError) {
        shmdt(addr);
        return fail("ShmAttach failed: " + Hex(attachError));
    }
    shmSeg_ = seg;
    shmAddr_ = static_cast<uint8_t*>(addr);
    shmSize_ = size;

    damage_ = xcb_generate_id(conn_);
    uint32_t err = ErrorCode(
        xcb_request_check(conn_, xcb_damage_create_checked(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (err) {
        damage_ = 0;
        return fail("DamageCreate failed: " + Hex(err));
    }
    region_ = xcb_generate_id(conn_);
    err = ErrorCode(xcb_request_check(conn_, xcb_xfixes_create_region_checked(conn_, region_, 0, nullptr)));
    if (err) {
        region_ = 0;
        return fail("CreateRegion failed: " + Hex(err));
    }
    err = ErrorCode(xcb_request_check(
        conn_, xcb_xfixes_select_cursor_input_checked(conn_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)));
    if (err) return fail("SelectCursorInput failed: " + Hex(err));
    damageEventBase_ = damageExt->first_event;
    xfixesEventBase_ = fixesExt->first_event;
    haveDamageEvents_ = haveXfixesEvents_ = true;
    if (randrExt && randrExt->present) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 2), nullptr));
        if (v) {
            xcb_randr_select_input(conn_, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
            randrEventBase_ = randrExt->first_event;
            haveRandrEvents_ = true;
        }
    }
    xcb_flush(conn_);

    x11Width_ = w;
    x11Height_ = h;
    desktopWidth_ = w;
    desktopHeight_ = h;
    x11Live_ = true;
    wholeFramePending_ = true;
    cursorPending_ = true;
    haveCursorSerial_ = false;
    pointerReported_ = false;
    sizeCheckPending_ = false;
    nextPointerPoll_ = 0;
    std::ostringstream s;
    s << "X11 SHM/XDamage capture successfully initialized on " << vendor << " (" << displayLabel_ << " @ " << w << "x"
      << h << ")!";
    LogLine(Info, s);
    return true;
}

void DesktopDuplicator::ReleaseX11Engine() {
    bool live = conn_ && !xcb_connection_has_error(conn_);
    if (live) {
        if (damage_) xcb_damage_destroy(conn_, damage_);
        if (region_) xcb_xfixes_destroy_region(conn_, region_);
        if (shmSeg_) xcb_shm_detach(conn_, shmSeg_);
        if (haveXfixesEvents_) xcb_xfixes_select_cursor_input(conn_, root_, 0);
        // The server must have detached before the memory goes.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    if (shmAddr_) shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmSize_ = 0;
    shmSeg_ = 0;
    damage_ = 0;
    region_ = 0;
    haveDamageEvents_ = false;
    haveXfixesEvents_ = false;
    x11Live_ = false;
    damagePending_ = false;
    cursorPending_ = false;
}

DesktopDuplicator::WaitResult DesktopDuplicator::WaitForChange(uint64_t deadline, std::string& lostReason) {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        DrainEvents();
        if (int err = xcb_connection_has_error(conn_)) {
            lostReason = "X connection error " + std::to_string(err);
            return WaitResult::Lost;
        }
        if (sizeCheckPending_) {
            sizeCheckPending_ = false;
            uint32_t w = 0, h = 0;
            if (ReadScreenSize(w, h) && (RoundDownEven(w) != x11Width_ || RoundDownEven(h) != x11Height_)) {
                std::ostringstream s;
                s << "screen size changed to " << w << "x" << h;
                lostReason = s.str();
                return WaitResult::Lost;
            }
        }
        if (damagePending_ || cursorPending_ || wholeFramePending_) return WaitResult::Changed;
        uint64_t now = SteadyMicros();
        if (now >= nextPointerPoll_) {
            nextPointerPoll_ = now + kPointerPollUs;
            PointerState p;
            if (QueryPointer(p) && (!pointerReported_ || !(p == lastPointer_))) return WaitResult::Changed;
        }
        if (now >= deadline) return WaitResult::Timeout;
        uint64_t until = std::min(deadline, nextPointerPoll_);
        int waitMs = int((until - now + 999) / 1000);
        xcb_flush(conn_);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, waitMs);
    }
}

bool DesktopDuplicator::GrabRects(const std::vector<DirtyRect>& rects, bool wholeScreen) {
    const size_t pitch = size_t(x11Width_) * 4;
    const size_t frameBytes = pitch * x11Height_;
    if (wholeScreen) {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_shm_get_image_reply_t> r(
            xcb_shm_get_image_reply(conn_,
                                    xcb_shm_get_image(conn_, root_, 0, 0, uint16_t(x11Width_), uint16_t(x11Height_),
                                                      ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
                                    &e));
        if (!r || r->size != frameBytes) {
            std::ostringstream s;
            s << "SHM GetImage failed: " << Hex(e ? e->error_code : 0);
            std::free(e);
            LogLine(Error, s);
            return false;
        }
        SetOpaque(shmAddr_, size_t(x11Width_) * x11Height_);
        return true;
    }
    // Every partial grab gets its own stretch of the staging half, so the requests go out together
    // and cost one round trip.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    std::vector<size_t> offsets;
    cookies.reserve(rects.size());
    offsets.reserve(rects.size());
    size_t offset = frameBytes;
    for (const auto& r : rects) {
        offsets.push_back(offset);
        cookies.push_back(xcb_shm_get_image(conn_, root_, int16_t(r.left), int16_t(r.top), uint16_t(r.right - r.left),
                                            uint16_t(r.bottom - r.top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_,
                                            uint32_t(offset)));
        offset += size_t(r.Area()) * 4;
    }
    bool ok = true;
    uint32_t code = 0;
    for (size_t i = 0; i < rects.size(); ++i) {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(conn_, cookies[i], &e));
        const DirtyRect& r = rects[i];
        if (!reply || reply->size != size_t(r.Area()) * 4) {
            if (ok) code = e ? e->error_code : 0;
            std::free(e);
            ok = false;
            continue;
        }
        if (!ok) continue;
        uint32_t rw = uint32_t(r.right - r.left);
        CopyOpaque(shmAddr_ + size_t(r.top) * pitch + size_t(r.left) * 4, pitch, shmAddr_ + offsets[i], size_t(rw) * 4,
                   rw, uint32_t(r.bottom - r.top));
    }
    if (!ok) {
        std::ostringstream s;
        s << "SHM GetImage failed: " << Hex(code);
        LogLine(Error, s);
    }
    return ok;
}

bool DesktopDuplicator::FetchCursorShape(PointerState* positionOut) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), &e));
    if (!r) {
        // BadAccess when the cursor's owner has gone: the last shape stays.
        std::ostringstream s;
        s << "GetCursorImage failed: " << Hex(e ? e->error_code : 0) << "; keeping the previous shape.";
        std::free(e);
        LogLine(Debug, s);
        return false;
    }
    if (positionOut) {
        positionOut->sameScreen = true;
        positionOut->rootX = r->x;
        positionOut->rootY = r->y;
    }
    if (haveCursorSerial_ && r->cursor_serial == cursorSerial_) return false;
    cursorSerial_ = r->cursor_serial;
    haveCursorSerial_ = true;

    const uint32_t w = r->width, h = r->height;
    const size_t count = size_t(w) * h;
    const int available = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
    uint32_t outW = 0, outH = 0;
    std::vector<uint8_t> pixels;
    bool converted = false;
    if (available >= 0 && size_t(available) >= count && w <= kMaxCursorDimension && h <= kMaxCursorDimension) {
        rawShape_.resize(count * 4);
        ArgbCursorToBgra(xcb_xfixes_get_cursor_image_cursor_image(r.p), count, rawShape_.data());
        converted =
            ConvertPointerShape(kPointerColor, w, h, w * 4, rawShape_.data(), rawShape_.size(), outW, outH, pixels);
    }
    if (!converted) {
        std::ostringstream s;
        s << "Unsupported pointer shape type " << int(kPointerColor) << " (" << w << "x" << h
          << "); keeping the previous shape.";
        LogLine(Warn, s);
        return false;
    }
    shape_.id = ++shapeCounter_;
    shape_.width = outW;
    shape_.height = outH;
    shape_.pitch = outW * 4;
    shape_.type = kPointerColor;
    shape_.hotX = r->xhot;
    shape_.hotY = r->yhot;
    shapePixels_ = std::move(pixels);
    shapeTransparent_ = true;
    for (size_t i = 3; i < shapePixels_.size(); i += 4)
        if (shapePixels_[i]) {
            shapeTransparent_ = false;
            break;
        }
    return true;
}

void DesktopDuplicator::ForgetImage(CapturedFrame& frame) {
    if (shmAddr_ && frame.cpuImage >= shmAddr_ && frame.cpuImage < shmAddr_ + shmSize_) frame.cpuImage = nullptr;
}

bool DesktopDuplicator::CaptureX11Frame(CapturedFrame& frame, bool whole, bool& failed) {
    failed = false;
    rects_.clear();
    const uint64_t captureTime = SteadyMicros();
    // The pointer query travels with the damage requests: one round trip for both.
    xcb_query_pointer_cookie_t pointerCookie = xcb_query_pointer(conn_, root_);
    xcb_xfixes_fetch_region_cookie_t regionCookie{0};
    bool fetching = false;
    if (whole) {
        // Clears the accumulated damage; the whole screen is grabbed anyway.
        xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
        damagePending_ = false;
    } else if (damagePending_) {
        // Take the damage before grabbing: drawing that lands in between is grabbed now and
        // reported again next time, never lost.
        damagePending_ = false;
        xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
        regionCookie = xcb_xfixes_fetch_region(conn_, region_);
        fetching = true;
    }
    xcb_flush(conn_);
    PointerState pointer;
    bool havePointer = false;
    {
        Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(conn_, pointerCookie, nullptr));
        if (r) {
            havePointer = true;
            pointer.sameScreen = r->same_screen != 0;
            pointer.rootX = r->root_x;
            pointer.rootY = r->root_y;
        }
    }
    if (fetching) {
        Reply<xcb_xfixes_fetch_region_reply_t> reg(xcb_xfixes_fetch_region_reply(conn_, regionCookie, nullptr));
        if (!reg) {
            whole = true;
        } else {
            const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(reg.p);
            int n = xcb_xfixes_fetch_region_rectangles_length(reg.p);
            for (int i = 0; i < n; ++i)
                rects_.push_back({r[i].x, r[i].y, int32_t(r[i].x) + r[i].width, int32_t(r[i].y) + r[i].height});
            ClipAndMergeDirtyRects(rects_, x11Width_, x11Height_);
        }
    }
    if (whole) rects_.assign(1, DirtyRect{0, 0, int32_t(x11Width_), int32_t(x11Height_)});

    // The shape when XFixes announced a new one.
    bool newShape = false;
    if (cursorPending_) {
        cursorPending_ = false;
        PointerState fromCursor;
        newShape = FetchCursorShape(havePointer ? nullptr : &fromCursor);
        if (!havePointer && newShape) {
            pointer = fromCursor;
            havePointer = true;
        }
    }
    bool visible = havePointer && pointer.sameScreen && !shapeTransparent_;
    bool pointerUpdate =
        havePointer && (newShape || !pointerReported_ || !(pointer == lastPointer_) || visible != lastVisible_);

    if (rects_.empty() && !pointerUpdate) return false;  // a stale notification: nothing to report

    if (!rects_.empty()) {
        int64_t area = 0;
        for (const auto& r : rects_) area += r.Area();
        bool wholeScreen = whole || area * 2 > int64_t(x11Width_) * x11Height_;
        if (!GrabRects(rects_, wholeScreen)) {
            // Whatever was taken from the damage must come back next time.
            wholeFramePending_ = true;
            failed = true;
            return false;
        }
    }
    wholeFramePending_ = false;

    frame.dirtyRects.swap(rects_);
    frame.moves.clear();
    frame.cpuImage = shmAddr_;
    frame.pointerUpdated = 0;
    if (pointerUpdate) {
        frame.pointerUpdated = 1;
        frame.pointerVisible = visible ? 1 : 0;
        frame.pointerX = pointer.rootX - shape_.hotX;
        frame.pointerY = pointer.rootY - shape_.hotY;
        frame.shapePixels.clear();
        if (newShape) frame.shapePixels = shapePixels_;
        pointerReported_ = true;
        lastPointer_ = pointer;
        lastVisible_ = visible;
    }
    frame.shapeId = shape_.id;
    frame.shapeWidth = shape_.width;
    frame.shapeHeight = shape_.height;
    frame.shapePitch = shape_.pitch;
    frame.shapeType = shape_.type;
    frame.hotspotX = shape_.hotX;
    frame.hotspotY = shape_.hotY;
    frame.width = x11Width_;
    frame.height = x11Height_;
    frame.captureTime = captureTime;
    return true;
}

bool DesktopDuplicator::CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) {
    if (!initialized_) return false;
    if (getImageMode_) return CaptureGetImageFrame(frame);

    auto fallBack = [&]() { return fullFrame ? CaptureGetImageFrame(frame) : false; };
    if (!x11Live_) {
        uint64_t now = SteadyMicros();
        if (now < earliestReinit_ || !SetupX11Engine()) {
            if (now >= earliestReinit_) earliestReinit_ = now + kReinitIntervalUs;
            return fallBack();
        }
    }

    const uint64_t deadline = SteadyMicros() + uint64_t(timeoutMs) * 1000;
    for (;;) {
        std::string lostReason;
        WaitResult w = WaitForChange(deadline, lostReason);
        if (w == WaitResult::Lost) {
            std::ostringstream s;
            s << "X11 capture lost (" << lostReason << "). Reinitializing...";
            LogLine(Warn, s);
            ForgetImage(frame);
            ReleaseX11Engine();
            uint32_t sw = 0, sh = 0;
            if (conn_ && !xcb_connection_has_error(conn_) && ReadScreenSize(sw, sh)) {
                desktopWidth_ = RoundDownEven(sw);
                desktopHeight_ = RoundDownEven(sh);
            }
            return fallBack();
        }
        if (w == WaitResult::Timeout && !fullFrame) return false;
        bool failed = false;
        // The X11 engine can always give a picture, so a full frame is asked of it even when
        // nothing changed.
        bool whole = wholeFramePending_ || fullFrame;
        if (CaptureX11Frame(frame, whole, failed)) return true;
        if (failed) return fallBack();
        if (SteadyMicros() >= deadline) return false;
    }
}

// ---------------------------------------------------------------------------------------------
// GetImage engine

bool DesktopDuplicator::SetupGetImageFallback() {
    ReleaseGetImageFallback();
    if (!Connect()) {
        const char* name = options_.displayName.empty() ? std::getenv("DISPLAY") : options_.displayName.c_str();
        std::ostringstream s;
        s << "Cannot open X display in SetupGetImageFallback: " << (name ? name : "(DISPLAY unset)");
        LogLine(Error, s);
        return false;
    }
    uint32_t w = 0, h = 0;
    if (!ReadScreenSize(w, h)) {
        Log(Error, kTag, "GetGeometry of the root window failed in SetupGetImageFallback.");
        return false;
    }
    w = RoundDownEven(w);
    h = RoundDownEven(h);
    if (w == 0 || h < 2) {
        w = kDefaultWidth;
        h = kDefaultHeight;
    }
    std::string why;
    if (!CheckPixelFormat(why)) {
        std::ostringstream s;
        s << "Unsupported X pixel format in SetupGetImageFallback: " << why;
        LogLine(Error, s);
        return false;
    }
    fbWidth_ = w;
    fbHeight_ = h;
    fbReady_ = true;
    std::ostringstream s;
    s << "GetImage Desktop Capture engine ready (" << w << "x" << h << ").";
    LogLine(Info, s);
    return true;
}

void DesktopDuplicator::ReleaseGetImageFallback() {
    fbReady_ = false;
    fbReply_.reset();
    fbImage_ = nullptr;
    fbWidth_ = fbHeight_ = 0;
}

bool DesktopDuplicator::CaptureGetImageFrame(CapturedFrame& frame) {
    if (!fbReady_ && !SetupGetImageFallback()) {
        Log(Error, kTag, "CaptureGetImageFrame: Failed to initialize GetImage fallback resources.");
        return false;
    }
    // Follow the screen (one cheap round trip beside a whole-screen GetImage): a new size starts
    // a new image, whose first frame is entirely dirty.
    if (getImageMode_) {
        DrainEvents();
        sizeCheckPending_ = false;  // the geometry is read below anyway
    }
    uint32_t screenW = 0, screenH = 0;
    if (ReadScreenSize(screenW, screenH) &&
        (RoundDownEven(screenW) != fbWidth_ || RoundDownEven(screenH) != fbHeight_)) {
        std::unique_ptr<void, FreeDeleter> old(fbReply_.release());  // frame.cpuImage may point into it
        if (frame.cpuImage && frame.cpuImage == fbImage_) frame.cpuImage = nullptr;
        if (!SetupGetImageFallback()) return false;
        if (getImageMode_) {
            desktopWidth_ = fbWidth_;
            desktopHeight_ = fbHeight_;
        }
    }

    const uint64_t captureTime = SteadyMicros();
    xcb_generic_error_t* e = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, uint16_t(fbWidth_), uint16_t(fbHeight_), ~0u), &e);
    std::unique_ptr<void, FreeDeleter> owned(reply);
    const size_t bytes = size_t(fbWidth_) * fbHeight_ * 4;
    if (!reply || size_t(xcb_get_image_data_length(reply)) != bytes) {
        uint32_t code = e ? e->error_code : 0;
        std::free(e);
        uint64_t now = SteadyMicros();
        uint64_t last = g_lastGetImageErrorLog.load();
        if (now - last > kGetImageErrorLogIntervalUs && g_lastGetImageErrorLog.compare_exchange_strong(last, now)) {
            std::ostringstream s;
            s << "GetImage failed: " << (reply ? std::string("short image") : Hex(code));
            LogLine(Error, s);
        }
        return false;
    }
    uint8_t* image = xcb_get_image_data(reply);
    SetOpaque(image, size_t(fbWidth_) * fbHeight_);

    frame.dirtyRects.clear();
    frame.moves.clear();
    if (fbImage_)
        CompareBlocks(fbImage_, image, fbWidth_, fbHeight_, frame.dirtyRects);
    else
        frame.dirtyRects.push_back({0, 0, int32_t(fbWidth_), int32_t(fbHeight_)});
    // The new reply becomes the previous image; the old one is no longer handed out.
    fbReply_ = std::move(owned);
    fbImage_ = image;
    frame.cpuImage = image;

    PointerState p;
    if (QueryPointer(p)) {
        frame.pointerUpdated = 1;
        frame.pointerVisible = p.sameScreen ? 1 : 0;
        frame.pointerX = p.rootX;
        frame.pointerY = p.rootY;
        frame.shapePixels.clear();
    } else {
        frame.pointerUpdated = 0;
    }
    frame.width = fbWidth_;
    frame.height = fbHeight_;
    frame.captureTime = captureTime;
    return true;
}

}  // namespace brelin
