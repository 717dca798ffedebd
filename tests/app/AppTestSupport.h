#pragma once

// Helpers for the application's tests: one QApplication per test process (offscreen, or on a
// private Xvfb), waiting on the event loop with a bound, stand-in sessions that record what the
// flow asks of them, and image comparison for the paint tests.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/SessionPorts.h"
#include "support/TestSupport.h"

namespace brelin::apptest {

// The process's QApplication on the platform QT_QPA_PLATFORM names (offscreen unless the caller
// set something else before the first call).
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "orlith-app-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            static orlith::test::TempDir runtime;
            ::chmod(runtime.path().c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        }
        // The host identity file of every test in this process goes to a folder of its own.
        static orlith::test::TempDir appData;
        setenv("LOCALAPPDATA", appData.path().c_str(), 1);
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// A private Xvfb. Two servers starting at the same moment can pick the same display number (the
// lock files are shared by every test, whatever its network namespace), and the loser exits:
// it is started again a few times.
inline std::unique_ptr<orlith::test::XvfbServer> StartXvfb(int width, int height) {
    std::unique_ptr<orlith::test::XvfbServer> xvfb;
    for (int attempt = 0; attempt < 5; ++attempt) {
        xvfb = std::make_unique<orlith::test::XvfbServer>(width, height);
        if (xvfb->ok()) break;
    }
    return xvfb;
}

// Runs every posted event (twice, so that events posted by handlers run too).
inline void Pump() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Runs the event loop until the condition holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    return QTest::qWaitFor(condition, static_cast<int>(bound.count()));
}

// A host session that records the flow's calls.
class FakeHostSession : public HostSessionPort {
public:
    void SetIceServers(std::vector<IceServerEntry> servers) override {
        std::lock_guard<std::mutex> l(m);
        iceServers = std::move(servers);
        calls.push_back("ice");
    }
    void SetApprovalMode(bool on) override {
        std::lock_guard<std::mutex> l(m);
        approvalMode = on;
        calls.push_back(on ? "approval" : "no-approval");
    }
    bool Initialize(Callbacks c) override {
        {
            std::lock_guard<std::mutex> l(m);
            callbacks = std::move(c);
            calls.push_back("initialize");
        }
        if (throwOnInitialize) throw std::runtime_error("no capture device");
        return initializeResult;
    }
    void ApplyRemoteDescription(const std::string& sdp, const std::string& type) override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("remote " + type + " " + sdp);
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("candidate " + candidate + " " + mid);
    }
    void Accept() override {
        std::lock_guard<std::mutex> l(m);
        accepted = true;
        calls.push_back("accept");
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> l(m);
        ++shutdowns;
        calls.push_back("shutdown");
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }

    bool initializeResult = true;
    bool throwOnInitialize = false;
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<IceServerEntry> iceServers;
    Callbacks callbacks;
    bool approvalMode = false;
    bool accepted = false;
    int shutdowns = 0;
};

// A viewer session that records the flow's calls and what the session window sends.
class FakeViewerSession : public ViewerSessionPort {
public:
    void SetIceServers(std::vector<IceServerEntry>) override {}
    bool Initialize(Callbacks c) override {
        std::lock_guard<std::mutex> l(m);
        callbacks = std::move(c);
        calls.push_back("initialize");
        return initializeResult;
    }
    void SetRemoteDescription(const std::string& sdp, const std::string& type) override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("remote " + type + " " + sdp);
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("candidate " + candidate + " " + mid);
    }
    bool SendInputEvent(const InputEvent& e) override {
        std::lock_guard<std::mutex> l(m);
        inputs.push_back(e);
        return true;
    }
    bool SendPointerMove(int32_t x, int32_t y) override {
        std::lock_guard<std::mutex> l(m);
        moves.emplace_back(x, y);
        return pointerChannelOpen;
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> l(m);
        ++shutdowns;
        calls.push_back("shutdown");
    }
    std::vector<InputEvent> Inputs() {
        std::lock_guard<std::mutex> l(m);
        return inputs;
    }
    std::vector<std::pair<int32_t, int32_t>> Moves() {
        std::lock_guard<std::mutex> l(m);
        return moves;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> l(m);
        inputs.clear();
        moves.clear();
    }

    bool initializeResult = true;
    bool pointerChannelOpen = true;
    std::mutex m;
    std::vector<std::string> calls;
    Callbacks callbacks;
    std::vector<InputEvent> inputs;
    std::vector<std::pair<int32_t, int32_t>> moves;
    int shutdowns = 0;
};

// A factory that hands out fresh fakes and keeps every one it made.
struct FakeFactory {
    std::mutex m;
    std::vector<std::shared_ptr<FakeHostSession>> hosts;
    std::vector<std::shared_ptr<FakeViewerSession>> viewers;
    std::function<void(FakeHostSession&)> configureHost;
    std::function<void(FakeViewerSession&)> configureViewer;

    SessionFactory Make() {
        SessionFactory f;
        f.makeHost = [this]() -> std::shared_ptr<HostSessionPort> {
            auto s = std::make_shared<FakeHostSession>();
            if (configureHost) configureHost(*s);
            std::lock_guard<std::mutex> l(m);
            hosts.push_back(s);
            return s;
        };
        f.makeViewer = [this]() -> std::shared_ptr<ViewerSessionPort> {
            auto s = std::make_shared<FakeViewerSession>();
            if (configureViewer) configureViewer(*s);
            std::lock_guard<std::mutex> l(m);
            viewers.push_back(s);
            return s;
        };
        return f;
    }
    size_t hostCount() {
        std::lock_guard<std::mutex> l(m);
        return hosts.size();
    }
    size_t viewerCount() {
        std::lock_guard<std::mutex> l(m);
        return viewers.size();
    }
};

// Where tests leave their pictures: <build>/tests/app/screenshots.
inline QString ScreenshotDir() {
    QString dir = QString::fromStdString(orlith::test::BuildDir()) + "/tests/app/screenshots";
    QDir().mkpath(dir);
    return dir;
}

// The share of pixels whose largest channel difference exceeds the threshold, and the mean
// absolute channel difference, of two images of the same size.
struct ImageDifference {
    bool sameSize = false;
    double differingShare = 1.0;
    double meanDifference = 255.0;
};

inline ImageDifference CompareImages(const QImage& a0, const QImage& b0, int threshold) {
    ImageDifference d;
    if (a0.size() != b0.size()) return d;
    const QImage a = a0.convertToFormat(QImage::Format_RGB32), b = b0.convertToFormat(QImage::Format_RGB32);
    d.sameSize = true;
    uint64_t differing = 0, sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int dr = std::abs(qRed(ra[x]) - qRed(rb[x]));
            const int dg = std::abs(qGreen(ra[x]) - qGreen(rb[x]));
            const int db = std::abs(qBlue(ra[x]) - qBlue(rb[x]));
            sum += static_cast<uint64_t>(dr + dg + db);
            if (std::max({dr, dg, db}) > threshold) ++differing;
        }
    }
    const double pixels = static_cast<double>(a.width()) * a.height();
    d.differingShare = static_cast<double>(differing) / pixels;
    d.meanDifference = static_cast<double>(sum) / (pixels * 3);
    return d;
}

}  // namespace brelin::apptest
