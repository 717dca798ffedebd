#include "app/StyledButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/FlowEvents.h"
#include "app/UiStyle.h"

namespace brelin {

StyledButton::StyledButton(ButtonKind kind, int commandId, const QString& text, QWidget* commandTarget, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), commandId_(commandId), commandTarget_(commandTarget) {
    setText(text);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    UpdateCursor();
    // Space and Enter on a focused button: the standard button's own activation.
    connect(this, &QAbstractButton::clicked, this, [this] { PostCommand(commandTarget_, commandId_); });
}

StyledButton::Colours StyledButton::ColoursFor(ButtonKind kind, bool enabled, bool hover, bool pressed) {
    if (!enabled) return {QColor(0xF1, 0xF5, 0xF9), QColor(0xE2, 0xE8, 0xF0), QColor(0x94, 0xA3, 0xB8)};
    auto pick = [&](QColor normal, QColor hovered, QColor down) { return pressed ? down : hover ? hovered : normal; };
    switch (kind) {
        case ButtonKind::Primary: {
            QColor fill = pick(QColor(0x4F, 0x46, 0xE5), QColor(0x43, 0x38, 0xCA), QColor(0x37, 0x30, 0xA3));
            return {fill, fill, Qt::white};
        }
        case ButtonKind::Secondary:
            return {pick(QColor(0xFF, 0xFF, 0xFF), QColor(0xF8, 0xFA, 0xFC), QColor(0xF1, 0xF5, 0xF9)),
                    QColor(0xCB, 0xD5, 0xE1), QColor(0x0F, 0x17, 0x2A)};
        case ButtonKind::Danger:
            return {pick(QColor(0xFE, 0xF2, 0xF2), QColor(0xFE, 0xE2, 0xE2), QColor(0xFE, 0xCA, 0xCA)),
                    QColor(0xFC, 0xA5, 0xA5), QColor(0xDC, 0x26, 0x26)};
        case ButtonKind::Success: {
            QColor fill = pick(QColor(0x16, 0xA3, 0x4A), QColor(0x15, 0x80, 0x3D), QColor(0x15, 0x80, 0x3D));
            return {fill, fill, Qt::white};
        }
    }
    return {};
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const Colours c = ColoursFor(kind_, isEnabled(), hover_, pressed_);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    const double radius = std::min({7.0, box.width() / 2, box.height() / 2});
    path.addRoundedRect(box, radius, radius);
    p.fillPath(path, c.fill);
    p.setPen(QPen(c.border, 1.0));
    p.drawPath(path);
    p.setPen(c.text);
    p.setFont(ui::Font(ui::TextFamily(), 9.5, true, logicalDpiY()));
    p.drawText(QRectF(rect()), Qt::AlignCenter, text());
}

void StyledButton::enterEvent(QEnterEvent* event) {
    if (!hover_) {
        hover_ = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void StyledButton::leaveEvent(QEvent* event) {
    if (hover_ || pressed_) {
        hover_ = false;
        pressed_ = false;
        update();
    }
    QAbstractButton::leaveEvent(event);
}

void StyledButton::mouseMoveEvent(QMouseEvent* event) {
    // The first move over the button sets hover (enter events can be missed while another widget
    // holds the pointer).
    if (!hover_ && rect().contains(event->position().toPoint())) {
        hover_ = true;
        update();
    }
    event->accept();
}

void StyledButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled()) {
        event->ignore();
        return;
    }
    pressed_ = true;  // the pointer stays with this button until the release (Qt's implicit grab)
    update();
    event->accept();
}

void StyledButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) {
        event->ignore();
        return;
    }
    pressed_ = false;
    update();
    if (rect().contains(event->position().toPoint()) && isEnabled()) PostCommand(commandTarget_, commandId_);
    event->accept();
}

void StyledButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled()) pressed_ = false;
        UpdateCursor();
        update();
    }
    QAbstractButton::changeEvent(event);
}

void StyledButton::UpdateCursor() {
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

}  // namespace brelin
