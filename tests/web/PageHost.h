#pragma once

// A host for the browser viewer's session tests, built from the host-side pieces: it registers
// with orlith-signal, opens the peer connection with its three channels when the page joins,
// sends a picture as Tavrel cells, sends again the cells whose messages the page's transport
// feedback does not acknowledge, and records the input the page sends.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec/TavrelEncoder.h"
#include "rtc/DataChannel.h"
#include "signaling/SignalingClient.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/PeerSetup.h"

namespace orlith::test {

struct HostPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // BGRA, alpha 255
};

struct ReceivedInput {
    bool pointerMove = false;  // a PointerMove on "pointer"; otherwise an InputEvent on "input"
    brelin::InputEvent event;  // for a pointer move: kind 1 with x, y
};

class PageHost : private brelin::HostMessageHandler {
public:
    PageHost();
    ~PageHost() override;

    bool Connect(const std::string& url) { return signaling_.Connect(url); }
    // Waits for each step with a bound; false when it did not come.
    bool WaitRegistered(std::chrono::milliseconds bound);
    bool WaitRequest(std::chrono::milliseconds bound);
    std::string deskId();
    std::string pin();

    // Peer connection, channels and offer for the picture; then the user's yes.
    bool Prepare(const HostPicture& picture, std::string& error);
    void Accept() { signaling_.SendAccept(); }
    bool WaitStreaming(std::chrono::milliseconds bound);  // channels open and the viewer's Hello in
    uint32_t viewerCapabilities() const { return state_.viewerCapabilities.load(); }

    // Sends every cell, then sends again what was lost until everything is acknowledged or the
    // bound passes. Returns the number of rounds, 0 on failure (error set).
    int SendPictureUntilAcknowledged(std::chrono::milliseconds bound, std::string& error);
    // The same for the cells lost since: sends again only what was not acknowledged.
    int RepairUntilAcknowledged(std::chrono::milliseconds bound, std::string& error);
    // Scrolls the picture up by dy rows (what leaves at the top comes in at the bottom) and sends
    // it as a viewer-side move plus the cells the move leaves wrong. The picture to compare with.
    bool SendScroll(uint32_t dy, std::string& error);
    const HostPicture& picture() const { return picture_; }
    // Sends one video frame: the payload (capture time, the last Tavrel frame, size, the mask of
    // the covered cells, the access unit) cut into fragments, with XOR parity of groups of 4, one
    // fragment of each group left out when loseOne is set (the parity must rebuild it).
    bool SendVideoFrame(uint32_t frameNumber, uint8_t flags, const std::vector<uint8_t>& accessUnit,
                        const std::vector<uint32_t>& coveredCells, bool loseOne, std::string& error);
    // Sends the listed cells of the picture as one frame.
    bool SendCells(const std::vector<uint32_t>& cells, std::string& error) { return SendFrame(cells, error); }
    // A pointer update on "video", with the shape's BGRA pixels when given.
    bool SendCursor(const brelin::CursorUpdatePacket& packet, const std::vector<uint8_t>& shape, std::string& error);
    bool keyframeRequested() const { return state_.keyframeRequested.load(); }
    uint64_t cellsResent() const { return cellsResent_; }

    // Input the page sent, in arrival order.
    std::vector<ReceivedInput> input();
    bool WaitInput(const std::function<bool(const std::vector<ReceivedInput>&)>& pred, std::chrono::milliseconds bound);

    void Shutdown();

private:
    void InjectInput(const brelin::InputEvent& event) override;
    void MovePointer(int32_t x, int32_t y) override;
    void SendPong(std::vector<uint8_t> message) override;
    void ApplyTransportFeedback(std::span<const uint8_t> payload) override;

    bool SendVideo(const std::vector<uint8_t>& message, std::string& error);
    bool SendFrame(const std::vector<uint32_t>& cells, std::string& error, std::vector<brelin::MoveRect> moves = {});
    int SendUntilAcknowledged(std::vector<uint32_t> cells, std::chrono::milliseconds bound, std::string& error);

    brelin::SignalingClient signaling_;
    brelin::PeerSetup peer_{"HostSession"};
    HostPicture picture_;
    brelin::TavrelEncoder encoder_;

    std::mutex mutex_;  // everything below, and the channel sends
    std::condition_variable cv_;
    std::string deskId_, pin_;
    bool registered_ = false, requested_ = false, ending_ = false;
    std::shared_ptr<brelin::rtc::DataChannel> video_, input_, pointer_;
    int openChannels_ = 0;
    std::vector<ReceivedInput> received_;
    std::map<uint32_t, uint32_t> outstanding_;  // sequence -> cell (UINT32_MAX for a batch header)
    uint32_t reportedUpTo_ = 0;                 // every sequence number below it has been reported on
    uint32_t sequence_ = 1;
    uint32_t lastFrame_ = 0;
    uint32_t frameCounter_ = 0;
    bool repairAll_ = false;
    uint64_t cellsResent_ = 0;

    std::atomic<bool> streaming_{true};
    brelin::HostReceiveState state_;
    brelin::HostMessageDispatcher dispatcher_{*this, streaming_, state_};
};

}  // namespace orlith::test
