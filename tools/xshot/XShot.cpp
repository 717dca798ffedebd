#include "xshot/XShot.h"

#include <QFont>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brelin::xshot {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string StringProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return {};
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!r || r->format != 8) return {};
    const int n = xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

XConnection::XConnection(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.data) {
        xcb_disconnect(c);
        return;
    }
    conn_ = c;
    root_ = it.data->root;
    width_ = it.data->width_in_pixels;
    height_ = it.data->height_in_pixels;
}

XConnection::~XConnection() {
    if (conn_) xcb_disconnect(conn_);
}

std::vector<WindowInfo> TopLevelWindows(XConnection& x) {
    std::vector<WindowInfo> out;
    if (!x.ok()) return out;
    xcb_connection_t* c = x.get();
    const xcb_atom_t netWmName = Atom(c, "_NET_WM_NAME");

    auto describe = [&](xcb_window_t w) -> std::optional<WindowInfo> {
        Reply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
        if (!attrs || !geo) return std::nullopt;
        WindowInfo info;
        info.id = w;
        info.title = StringProperty(c, w, netWmName);
        if (info.title.empty()) info.title = StringProperty(c, w, XCB_ATOM_WM_NAME);
        Reply<xcb_translate_coordinates_reply_t> pos(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, x.root(), 0, 0), nullptr));
        info.x = pos ? pos->dst_x : geo->x;
        info.y = pos ? pos->dst_y : geo->y;
        info.width = geo->width;
        info.height = geo->height;
        info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        return info;
    };

    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        auto info = describe(children[i]);
        if (!info) continue;
        if (info->title.empty()) {
            // A window manager's frame: the client window is one level down.
            Reply<xcb_query_tree_reply_t> sub(xcb_query_tree_reply(c, xcb_query_tree(c, children[i]), nullptr));
            if (sub) {
                const xcb_window_t* inner = xcb_query_tree_children(sub.get());
                for (int j = 0; j < xcb_query_tree_children_length(sub.get()); ++j) {
                    auto in = describe(inner[j]);
                    if (in && !in->title.empty()) {
                        in->viewable = in->viewable && info->viewable;
                        out.push_back(*in);
                    }
                }
            }
        }
        out.push_back(*info);
    }
    return out;
}

std::optional<WindowInfo> FindWindow(XConnection& x, const std::string& titlePrefix) {
    auto windows = TopLevelWindows(x);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (it->viewable && it->title.rfind(titlePrefix, 0) == 0) return *it;
    }
    return std::nullopt;
}

QImage GrabWindow(XConnection& x, xcb_window_t window) {
    if (!x.ok()) return {};
    xcb_connection_t* c = x.get();
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geo || geo->depth < 24 || geo->width == 0 || geo->height == 0) return {};
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geo->width, geo->height, ~0u), nullptr));
    const size_t need = size_t{geo->width} * geo->height * 4;
    if (!image || static_cast<size_t>(xcb_get_image_data_length(image.get())) < need) return {};
    // 24-bit pixels come as B, G, R, X with X = 0 (or garbage): make them opaque.
    QImage out(xcb_get_image_data(image.get()), geo->width, geo->height, geo->width * 4, QImage::Format_RGB32);
    return out.copy();
}

QImage GrabScreen(XConnection& x) {
    return GrabWindow(x, x.root());
}

Comparison Compare(const QImage& a, const QImage& bIn, int tolerance, const QRect& ignore) {
    Comparison result;
    if (a.isNull() || bIn.isNull()) return result;
    QImage ra = a.convertToFormat(QImage::Format_RGB32);
    QImage rb = bIn.size() == a.size() ? bIn.convertToFormat(QImage::Format_RGB32)
                                       : bIn.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                             .convertToFormat(QImage::Format_RGB32);
    uint64_t same = 0, total = 0;
    int minX = ra.width(), minY = ra.height(), maxX = -1, maxY = -1;
    for (int y = 0; y < ra.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(ra.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(rb.constScanLine(y));
        for (int xx = 0; xx < ra.width(); ++xx) {
            ++total;
            if (!ignore.isNull() && ignore.contains(xx, y)) {
                ++same;
                continue;
            }
            const int d = std::max({std::abs(qRed(pa[xx]) - qRed(pb[xx])), std::abs(qGreen(pa[xx]) - qGreen(pb[xx])),
                                    std::abs(qBlue(pa[xx]) - qBlue(pb[xx]))});
            result.maxDifference = std::max(result.maxDifference, d);
            if (d <= tolerance) {
                ++same;
            } else {
                minX = std::min(minX, xx);
                minY = std::min(minY, y);
                maxX = std::max(maxX, xx);
                maxY = std::max(maxY, y);
            }
        }
    }
    result.sameShare = total ? double(same) / double(total) : 0;
    if (maxX >= 0) result.differingBounds = QRect(QPoint(minX, minY), QPoint(maxX, maxY));
    return result;
}

QImage SideBySide(const std::vector<std::pair<QString, QImage>>& pictures) {
    constexpr int kMargin = 16, kCaption = 30;
    int width = kMargin, height = 0;
    for (const auto& [caption, image] : pictures) {
        width += image.width() + kMargin;
        height = std::max(height, image.height());
    }
    QImage out(width, height + kCaption + 2 * kMargin, QImage::Format_RGB32);
    out.fill(QColor(0x20, 0x23, 0x2a));
    QPainter p(&out);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(QColor(0xe6, 0xe9, 0xee));
    int x = kMargin;
    for (const auto& [caption, image] : pictures) {
        p.drawText(QRect(x, kMargin, image.width(), kCaption - 6), Qt::AlignLeft | Qt::AlignVCenter, caption);
        p.drawImage(x, kMargin + kCaption, image);
        x += image.width() + kMargin;
    }
    return out;
}

}  // namespace brelin::xshot
