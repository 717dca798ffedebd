#pragma once

// A session description (SDP) as far as data channels need it: one application section carrying
// SCTP over DTLS, its ICE credentials, DTLS fingerprints and role, the SCTP port and message size
// limit, and trickled candidates. Other media sections are kept only so an answer can reject them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/Candidate.h"

namespace brelin::rtc {

class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    // The a=setup attribute: which end starts the DTLS handshake (Active = DTLS client).
    enum class Role { ActPass, Passive, Active };

    struct Fingerprint {
        std::string algorithm;  // lower case: "sha-256", "sha-1", ...
        std::string value;      // upper-case hexadecimal pairs separated by colons
    };

    // A media section other than the one this layer uses, remembered for a rejecting answer.
    struct OtherMedia {
        std::string kind;  // "audio", "video", ...
        std::string protocol;
        std::string formats;
        std::string mid;
    };

    // The longest SDP text accepted.
    static constexpr size_t kMaxSdpSize = 65536;

    // Parses SDP text; throws std::invalid_argument on text that is not SDP at all (a line that
    // is not "x=value", or no media section), that is longer than kMaxSdpSize, that holds a
    // control character other than a tab (the line ends aside), or whose a=mid is not a token.
    // Missing credentials or fingerprints are reported when the description is applied, not here.
    Description(const std::string& sdp, Type type = Type::Unspec);
    Description(const std::string& sdp, const std::string& typeString);

    Type type() const { return type_; }
    // Sets the type of a description parsed without one.
    void hintType(Type type) {
        if (type_ == Type::Unspec) type_ = type;
    }
    std::string typeString() const { return TypeToString(type_); }
    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    static std::string TypeToString(Type type);
    static Type StringToType(const std::string& typeString);

    bool hasApplication() const { return hasApplication_; }
    std::string mid() const { return mid_; }
    std::optional<std::string> iceUfrag() const { return iceUfrag_; }
    std::optional<std::string> icePwd() const { return icePwd_; }
    const std::vector<Fingerprint>& fingerprints() const { return fingerprints_; }
    std::optional<Role> role() const { return role_; }
    std::optional<uint16_t> sctpPort() const { return sctpPort_; }
    std::optional<size_t> maxMessageSize() const { return maxMessageSize_; }
    // The older "DTLS/SCTP 5000" form with a=sctpmap (aiortc 1.4 and other older stacks).
    bool legacySctpmap() const { return legacySctpmap_; }
    const std::vector<Candidate>& candidates() const { return candidates_; }
    bool endOfCandidates() const { return endOfCandidates_; }
    const std::vector<OtherMedia>& otherMedia() const { return otherMedia_; }
    bool iceTrickle() const { return iceTrickle_; }

    void addCandidate(Candidate candidate);
    void setEndOfCandidates() { endOfCandidates_ = true; }

    // Everything a local description is made of.
    struct LocalParams {
        Type type = Type::Offer;
        std::string sessionId;
        std::string mid = "0";
        std::string iceUfrag, icePwd;
        Fingerprint fingerprint;
        Role role = Role::ActPass;
        uint16_t sctpPort = 5000;
        size_t maxMessageSize = 262144;
        bool legacySctpmap = false;
        std::vector<OtherMedia> rejected;  // sections of the offer an answer turns down
    };
    static Description Local(const LocalParams& params);

private:
    Description() = default;
    void parse(const std::string& sdp);

    Type type_ = Type::Unspec;
    std::string sessionId_ = "0";
    std::string mid_;
    bool hasApplication_ = false;
    std::optional<std::string> iceUfrag_, icePwd_;
    std::vector<Fingerprint> fingerprints_;
    std::optional<Role> role_;
    std::optional<uint16_t> sctpPort_;
    std::optional<size_t> maxMessageSize_;
    bool legacySctpmap_ = false;
    bool iceTrickle_ = false;
    std::vector<Candidate> candidates_;
    bool endOfCandidates_ = false;
    std::vector<OtherMedia> otherMedia_;
    std::string applicationPort_ = "9";
};

}  // namespace brelin::rtc
