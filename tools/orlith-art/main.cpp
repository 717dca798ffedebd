// orlith-art: draws the Orlith mark and writes the image files of src/public/ (the logo, the
// icon as PNG and as ICO). The committed files come from this program:
//   orlith-art src/public
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>

namespace {

// The mark in a square of side s at (x, y): a rounded indigo-to-violet tile, a white ring open at
// the upper right, and a sky-blue dot in the opening: a peer reaching into the circle.
void DrawMark(QPainter& p, double x, double y, double s) {
    p.save();
    p.translate(x, y);
    p.scale(s / 256.0, s / 256.0);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    QLinearGradient fill(QPointF(8, 8), QPointF(248, 248));
    fill.setColorAt(0.0, QColor(0x63, 0x66, 0xF1));
    fill.setColorAt(1.0, QColor(0x7C, 0x3A, 0xED));
    p.fillPath(tile, fill);
    // A faint highlight along the top edge gives the tile some depth at large sizes.
    QLinearGradient shine(QPointF(0, 8), QPointF(0, 128));
    shine.setColorAt(0.0, QColor(255, 255, 255, 46));
    shine.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(tile, shine);

    const QRectF ring(60, 60, 136, 136);
    QPen pen(Qt::white, 28, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt angles: counter-clockwise from three o'clock, in sixteenths of a degree. The opening is
    // centred at 45 degrees.
    p.drawArc(ring, (45 + 34) * 16, (360 - 68) * 16);

    const double a = 45.0 * M_PI / 180.0;
    const QPointF dot(128 + 68 * std::cos(a), 128 - 68 * std::sin(a));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x38, 0xBD, 0xF8));
    p.drawEllipse(dot, 22, 22);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(128, 128), 20, 20);
    p.restore();
}

QImage Canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

bool Save(const QImage& image, const QString& path, const char* format) {
    QImageWriter writer(path, format);
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "orlith-art: cannot write %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orlith-art FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    QImage logo = Canvas(200, 192);
    {
        QPainter p(&logo);
        DrawMark(p, 4, 0, 192);
    }
    QImage icon = Canvas(256, 256);
    {
        QPainter p(&icon);
        DrawMark(p, 0, 0, 256);
    }
    QImage small = icon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    bool ok = Save(logo, folder + "/logo.png", "png");
    ok = Save(icon, folder + "/icon.png", "png") && ok;
    ok = Save(small, folder + "/app.ico", "ico") && ok;
    return ok ? 0 : 1;
}
