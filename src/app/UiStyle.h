#pragma once

// The main window's palette and fonts. Sizes are in points at 96 dots per inch, the scale the
// window's 760 x 470 layout is drawn in, whatever the screen reports.

#include <QColor>
#include <QFont>
#include <QString>

namespace brelin::ui {

inline const QColor kWindowBackground{0xFF, 0xFF, 0xFF};
inline const QColor kFieldFill{0xFF, 0xFF, 0xFF};
inline const QColor kCardFill{0xF8, 0xFA, 0xFC};
inline const QColor kCardBorder{0xE2, 0xE8, 0xF0};
inline const QColor kFieldBorder{0xCB, 0xD5, 0xE1};
inline const QColor kFocusBorder{0x4F, 0x46, 0xE5};
inline const QColor kDivider{0xF1, 0xF5, 0xF9};
inline const QColor kHeading{0x0F, 0x17, 0x2A};
inline const QColor kSecondaryText{0x47, 0x55, 0x69};
inline const QColor kLabelText{0x64, 0x74, 0x8B};
inline const QColor kHostAccent{0x02, 0x84, 0xC7};
inline const QColor kViewerAccent{0x7C, 0x3A, 0xED};
inline const QColor kBannerFill{0xFE, 0xF2, 0xF2};
inline const QColor kBannerBorder{0xFC, 0xA5, 0xA5};
inline const QColor kBannerText{0xDC, 0x26, 0x26};
inline const QColor kHostChipFill{0xE0, 0xF2, 0xFE};
inline const QColor kHostChipBorder{0xBA, 0xE6, 0xFD};
inline const QColor kViewerChipFill{0xF3, 0xE8, 0xFF};
inline const QColor kViewerChipBorder{0xE9, 0xD5, 0xFF};
inline const QColor kFieldText{0x0F, 0x17, 0x2A};

// Status kinds: 0 ready, 1 working or waiting, 2 connecting or active, 3 failed.
QColor StatusColor(int kind);

// "Inter" when installed, otherwise "DejaVu Sans"; resolved once. The display family prefers
// Inter's display cut.
const QString& TextFamily();
const QString& DisplayFamily();

// A font of the family at the given size in points at 96 dpi and weight, for a paint device of
// the given logical dpi (so the text keeps its pixel size on any screen).
QFont Font(const QString& family, double points, bool bold, double deviceDpi);

}  // namespace brelin::ui
