#include "app/UiStyle.h"

#include <QFontDatabase>

namespace brelin::ui {

QColor StatusColor(int kind) {
    switch (kind) {
        case 0:
            return QColor(0x16, 0xA3, 0x4A);
        case 1:
            return QColor(0xD9, 0x77, 0x06);
        case 2:
            return QColor(0x4F, 0x46, 0xE5);
        default:
            return QColor(0xDC, 0x26, 0x26);
    }
}

namespace {
QString FirstInstalled(std::initializer_list<const char*> candidates) {
    const QStringList families = QFontDatabase::families();
    for (const char* name : candidates) {
        if (families.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) return QString::fromLatin1(name);
    }
    return QString::fromLatin1("DejaVu Sans");
}
}  // namespace

const QString& TextFamily() {
    static const QString family = FirstInstalled({"Inter", "DejaVu Sans"});
    return family;
}

const QString& DisplayFamily() {
    static const QString family = FirstInstalled({"Inter Display", "Inter", "DejaVu Sans"});
    return family;
}

QFont Font(const QString& family, double points, bool bold, double deviceDpi) {
    QFont font(family);
    // The layout is in pixels at 96 dpi: a screen's own dpi must not make the text outgrow its boxes.
    font.setPointSizeF(points * 96.0 / (deviceDpi > 0 ? deviceDpi : 96.0));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace brelin::ui
