#pragma once

// One of the main window's custom-painted push buttons: a rounded box filled and outlined by its
// kind and state, the label centred in bold. A mouse press captures the pointer; the release
// posts the button's command to the main window only when it lands on the (enabled) button, so
// pressing, dragging off and releasing posts nothing. Keyboard activation (Space) stays with
// the standard button and posts the same command.

#include <QAbstractButton>

namespace brelin {

enum class ButtonKind { Primary = 0, Secondary = 1, Danger = 2, Success = 3 };

class StyledButton : public QAbstractButton {
public:
    StyledButton(ButtonKind kind, int commandId, const QString& text, QWidget* commandTarget, QWidget* parent);

    ButtonKind kind() const { return kind_; }
    int commandId() const { return commandId_; }
    bool hovered() const { return hover_; }
    bool pressed() const { return pressed_; }

    struct Colours {
        QColor fill, border, text;
    };
    // The style table: fill by state, border and text by kind; disabled overrides all.
    static Colours ColoursFor(ButtonKind kind, bool enabled, bool hover, bool pressed);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void UpdateCursor();

    ButtonKind kind_;
    int commandId_;
    QWidget* commandTarget_;
    bool hover_ = false;
    bool pressed_ = false;
};

}  // namespace brelin
