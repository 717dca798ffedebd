#pragma once

// The connection flow with the real windows, the real signaling clients and stand-in sessions,
// assembled as the program assembles them (without the renderer and without the first
// connection, which each test makes itself when it wants one).

#include <memory>

#include "AppTestSupport.h"
#include "app/AppAssets.h"
#include "app/ConnectionFlow.h"
#include "app/InvitationFile.h"
#include "app/MainWindow.h"
#include "app/SessionWindow.h"
#include "signaling/SignalingClient.h"

namespace brelin::apptest {

struct FlowRig {
    explicit FlowRig(AppConfig c = {}) : config(std::move(c)) {
        App();
        // Never the public default server: an address that cannot even be opened, so every
        // (re)connection fails at once and nothing leaves the machine.
        if (config.signalingUrl == kDefaultSignalingUrl) config.signalingUrl = "not-a-url";

        mainWindow = std::make_unique<MainWindow>();
        mainWindow->SetLogo(LoadLogo({std::string(), {}, EmbeddedLogoPng()}).image);
        sessionWindow = std::make_unique<SessionWindow>();
        invitation = std::make_unique<InvitationFile>(config.invitationFile);
        ConnectionFlow::Parts parts;
        parts.config = &config;
        parts.hostSignaling = &hostSignaling;
        parts.viewerSignaling = &viewerSignaling;
        parts.mainWindow = mainWindow.get();
        parts.sessionWindow = sessionWindow.get();
        parts.invitation = invitation.get();
        parts.factory = factory.Make();
        flow = std::make_unique<ConnectionFlow>(std::move(parts));
        flow->WireSignaling();
        mainWindow->show();
        Pump();
    }
    ~FlowRig() {
        flow->Shutdown();
        flow.reset();
    }

    void Post(int message, int param = 0, std::optional<QString> text = std::nullopt) {
        PostFlowMessage(mainWindow.get(), message, param, std::move(text));
        Pump();
    }
    void Registered(const std::string& id, const std::string& pin) {
        auto* e = new FlowEvent(kHostRegistered);
        e->deskId = id;
        e->pin = pin;
        PostFlowEvent(mainWindow.get(), e);
        Pump();
    }
    void Command(int id) {
        PostCommand(mainWindow.get(), id);
        Pump();
    }
    std::shared_ptr<FakeHostSession> host(size_t i) {
        std::lock_guard<std::mutex> l(factory.m);
        return i < factory.hosts.size() ? factory.hosts[i] : nullptr;
    }
    std::shared_ptr<FakeViewerSession> viewer(size_t i) {
        std::lock_guard<std::mutex> l(factory.m);
        return i < factory.viewers.size() ? factory.viewers[i] : nullptr;
    }
    std::string hostStatus() const { return mainWindow->hostStatus().toStdString(); }
    std::string viewerStatus() const { return mainWindow->viewerStatus().toStdString(); }

    AppConfig config;
    SignalingClient hostSignaling;
    SignalingClient viewerSignaling;
    FakeFactory factory;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<SessionWindow> sessionWindow;
    std::unique_ptr<InvitationFile> invitation;
    std::unique_ptr<ConnectionFlow> flow;
};

}  // namespace brelin::apptest
