#pragma once

// The messages that reach the main thread. Library threads never touch a widget: they post one of
// these to the main window (the pointer-shape notice goes to the session window), and the event
// owns whatever text it carries until the main thread has used it.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

namespace brelin {

// Event numbers, offsets from QEvent::User.
enum FlowMessage : int {
    kHostConnected = 1,
    kHostRegistered = 2,
    kHostConnectionRequest = 3,
    kHostPeerDisconnected = 4,
    kHostSessionState = 5,
    kTrayIconMessage = 6,
    kHostError = 7,
    kHostDisconnected = 8,
    kHostSessionFailed = 9,
    kViewerProgress = 10,
    kViewerFirstFrame = 11,
    kViewerSessionEnded = 12,
    kViewerRejected = 13,
    kViewerFailure = 14,
    kViewerUserDisconnect = 15,
    kCursorChanged = 16,  // to the session window
};
// A button or menu command (its control id) to the main window.
constexpr int kCommandMessage = 100;

constexpr QEvent::Type FlowEventType(int message) {
    return static_cast<QEvent::Type>(static_cast<int>(QEvent::User) + message);
}

class FlowEvent : public QEvent {
public:
    explicit FlowEvent(int message, int param = 0, std::optional<QString> text = std::nullopt)
        : QEvent(FlowEventType(message)), param(param), text(std::move(text)), message_(message) {}

    int message() const { return message_; }

    // Status kind (message 10), tray activation reason (message 6), control id (commands).
    int param;
    // The posted string; none stands for a null pointer.
    std::optional<QString> text;
    // "registered": the Desk ID and PIN travel with the message, so they are only ever touched on
    // the main thread.
    std::string deskId;
    std::string pin;

private:
    int message_;
};

inline void PostFlowEvent(QObject* target, FlowEvent* event) {
    if (target) {
        QCoreApplication::postEvent(target, event);
    } else {
        delete event;
    }
}

inline void PostFlowMessage(QObject* target, int message, int param = 0, std::optional<QString> text = std::nullopt) {
    PostFlowEvent(target, new FlowEvent(message, param, std::move(text)));
}

inline void PostCommand(QObject* target, int id) {
    PostFlowEvent(target, new FlowEvent(kCommandMessage, id));
}

}  // namespace brelin
