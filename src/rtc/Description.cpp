#include "rtc/Description.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "rtc/Logging.h"

namespace brelin::rtc {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::optional<uint64_t> ParseNumber(const std::string& s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

size_t DigestSize(const std::string& algorithm) {
    if (algorithm == "sha-1") return 20;
    if (algorithm == "sha-224") return 28;
    if (algorithm == "sha-256") return 32;
    if (algorithm == "sha-384") return 48;
    if (algorithm == "sha-512") return 64;
    return 0;
}

// "AB:CD:..." with exactly the digest's number of pairs.
bool ValidFingerprintValue(const std::string& v, size_t bytes) {
    if (bytes == 0 || v.size() != bytes * 3 - 1) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i % 3 == 2) {
            if (v[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
            return false;
        }
    }
    return true;
}

// A control character (tab aside) in a line: a bare CR or a NUL would otherwise travel on into
// values this end repeats in its answer, where a CR ends the line early.
bool HasControlCharacter(const std::string& line) {
    return std::any_of(line.begin(), line.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// An identification tag (RFC 5888: a token).
bool ValidMid(const std::string& mid) {
    if (mid.empty() || mid.size() > 64) return false;
    static const std::string extra = "!#$%&'*+-.^_`{|}~";
    return std::all_of(mid.begin(), mid.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos;
    });
}

bool ValidIceToken(const std::string& s, size_t minLen, size_t maxLen) {
    if (s.size() < minLen || s.size() > maxLen) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
    });
}

}  // namespace

std::string Description::TypeToString(Type type) {
    switch (type) {
        case Type::Offer:
            return "offer";
        case Type::Answer:
            return "answer";
        case Type::Pranswer:
            return "pranswer";
        case Type::Rollback:
            return "rollback";
        default:
            return "unspec";
    }
}

Description::Type Description::StringToType(const std::string& typeString) {
    std::string t = Lower(typeString);
    if (t == "offer") return Type::Offer;
    if (t == "answer") return Type::Answer;
    if (t == "pranswer") return Type::Pranswer;
    if (t == "rollback") return Type::Rollback;
    return Type::Unspec;
}

Description::Description(const std::string& sdp, Type type) : type_(type) {
    parse(sdp);
}

Description::Description(const std::string& sdp, const std::string& typeString) : type_(StringToType(typeString)) {
    parse(sdp);
}

void Description::parse(const std::string& sdp) {
    // A data-channel description is a few kilobytes; a larger one only carries more of what a
    // peer chooses (candidates, sections this end must repeat in its answer).
    if (sdp.size() > kMaxSdpSize)
        throw std::invalid_argument("Invalid SDP: longer than " + std::to_string(kMaxSdpSize) + " bytes");
    enum class Section { Session, Application, Other, Ignored };
    Section section = Section::Session;
    bool anyMedia = false;
    bool anyLine = false;
    // Session-level values apply to the application section unless it has its own.
    std::optional<std::string> sessUfrag, sessPwd;
    std::vector<Fingerprint> sessFingerprints;
    std::optional<Role> sessRole;
    bool sessTrickle = false;
    std::vector<Fingerprint> mediaFingerprints;
    OtherMedia* other = nullptr;

    std::istringstream in(sdp);
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (HasControlCharacter(line))
            throw std::invalid_argument("Invalid SDP: line " + std::to_string(lineNo) + " holds a control character");
        if (Trim(line).empty()) continue;
        if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) {
            throw std::invalid_argument("Invalid SDP: line " + std::to_string(lineNo) + " is not of the form x=value");
        }
        anyLine = true;
        char key = line[0];
        std::string value = line.substr(2);

        if (key == 'o' && section == Section::Session) {
            std::istringstream o(value);
            std::string user, id;
            if (o >> user >> id) sessionId_ = id;
            continue;
        }
        if (key == 'm') {
            anyMedia = true;
            std::istringstream m(value);
            std::string kind, port, proto, formats, f;
            m >> kind >> port >> proto;
            while (m >> f) formats += (formats.empty() ? "" : " ") + f;
            bool isDataChannel = kind == "application" && (proto.find("SCTP") != std::string::npos) && !hasApplication_;
            if (isDataChannel) {
                hasApplication_ = true;
                applicationPort_ = port;
                section = Section::Application;
                other = nullptr;
                if (proto == "DTLS/SCTP") {
                    legacySctpmap_ = true;
                    if (auto p = ParseNumber(formats); p && *p > 0 && *p <= 65535)
                        sctpPort_ = static_cast<uint16_t>(*p);
                }
            } else {
                otherMedia_.push_back(OtherMedia{kind, proto, formats, ""});
                other = &otherMedia_.back();
                section = Section::Other;
            }
            continue;
        }
        if (key != 'a') continue;

        std::string name = value, attr;
        if (auto colon = value.find(':'); colon != std::string::npos) {
            name = value.substr(0, colon);
            attr = value.substr(colon + 1);
        }
        if (section == Section::Other) {
            if (name == "mid" && other) {
                other->mid = Trim(attr);
                if (!ValidMid(other->mid)) throw std::invalid_argument("Invalid SDP: bad a=mid value");
            }
            continue;
        }
        bool session = section == Section::Session;
        if (name == "ice-ufrag") {
            (session ? sessUfrag : iceUfrag_) = Trim(attr);
        } else if (name == "ice-pwd") {
            (session ? sessPwd : icePwd_) = Trim(attr);
        } else if (name == "ice-options") {
            if (attr.find("trickle") != std::string::npos) (session ? sessTrickle : iceTrickle_) = true;
        } else if (name == "fingerprint") {
            std::istringstream f(attr);
            std::string alg, val;
            if (f >> alg >> val) {
                alg = Lower(alg);
                val = Upper(val);
                if (ValidFingerprintValue(val, DigestSize(alg))) {
                    (session ? sessFingerprints : mediaFingerprints).push_back(Fingerprint{alg, val});
                } else {
                    RTC_DEBUG("Ignoring unusable SDP fingerprint \"" << attr.substr(0, 200) << "\"");
                }
            }
        } else if (name == "setup") {
            std::string r = Lower(Trim(attr));
            std::optional<Role> role;
            if (r == "actpass")
                role = Role::ActPass;
            else if (r == "active")
                role = Role::Active;
            else if (r == "passive")
                role = Role::Passive;
            (session ? sessRole : role_) = role;
        } else if (session) {
            continue;
        } else if (name == "mid") {
            mid_ = Trim(attr);
            if (!ValidMid(mid_)) throw std::invalid_argument("Invalid SDP: bad a=mid value");
        } else if (name == "sctp-port") {
            if (auto p = ParseNumber(Trim(attr)); p && *p > 0 && *p <= 65535) sctpPort_ = static_cast<uint16_t>(*p);
        } else if (name == "sctpmap") {
            std::istringstream s(attr);
            std::string port;
            if (s >> port) {
                if (auto p = ParseNumber(port); p && *p > 0 && *p <= 65535) sctpPort_ = static_cast<uint16_t>(*p);
            }
            legacySctpmap_ = true;
        } else if (name == "max-message-size") {
            if (auto v = ParseNumber(Trim(attr))) maxMessageSize_ = static_cast<size_t>(*v);
        } else if (name == "candidate") {
            try {
                candidates_.emplace_back("a=" + value, mid_);
            } catch (const std::invalid_argument& e) {
                RTC_DEBUG("Ignoring SDP candidate line: " << e.what());
            }
        } else if (name == "end-of-candidates") {
            endOfCandidates_ = true;
        }
    }
    if (!anyLine) throw std::invalid_argument("Invalid SDP: empty");
    if (!anyMedia) throw std::invalid_argument("Invalid SDP: no media section");

    if (!iceUfrag_) iceUfrag_ = sessUfrag;
    if (!icePwd_) icePwd_ = sessPwd;
    if (!role_) role_ = sessRole;
    if (!iceTrickle_) iceTrickle_ = sessTrickle;
    fingerprints_ = mediaFingerprints.empty() ? sessFingerprints : mediaFingerprints;
    if (iceUfrag_ && !ValidIceToken(*iceUfrag_, 1, 256)) iceUfrag_.reset();
    if (icePwd_ && !ValidIceToken(*icePwd_, 1, 256)) icePwd_.reset();
    if (mid_.empty()) mid_ = "0";
    for (auto& c : candidates_) c.setMid(mid_);
}

void Description::addCandidate(Candidate candidate) {
    candidate.setMid(mid_);
    candidates_.push_back(std::move(candidate));
}

Description Description::Local(const LocalParams& p) {
    Description d;
    d.type_ = p.type;
    d.sessionId_ = p.sessionId.empty() ? "0" : p.sessionId;
    d.mid_ = p.mid;
    d.hasApplication_ = true;
    d.iceUfrag_ = p.iceUfrag;
    d.icePwd_ = p.icePwd;
    d.fingerprints_ = {p.fingerprint};
    d.role_ = p.role;
    d.sctpPort_ = p.sctpPort;
    d.maxMessageSize_ = p.maxMessageSize;
    d.legacySctpmap_ = p.legacySctpmap;
    d.iceTrickle_ = true;
    d.otherMedia_ = p.rejected;
    return d;
}

std::string Description::generateSdp() const {
    std::ostringstream s;
    const char* eol = "\r\n";
    s << "v=0" << eol << "o=- " << sessionId_ << " 0 IN IP4 127.0.0.1" << eol << "s=-" << eol << "t=0 0" << eol;
    if (hasApplication_) s << "a=group:BUNDLE " << mid_ << eol;
    for (auto& m : otherMedia_) {
        // Sections this layer does not handle are rejected with port 0.
        s << "m=" << m.kind << " 0 " << (m.protocol.empty() ? "RTP/AVP" : m.protocol) << " "
          << (m.formats.empty() ? "0" : m.formats) << eol << "c=IN IP4 0.0.0.0" << eol;
        if (!m.mid.empty()) s << "a=mid:" << m.mid << eol;
        s << "a=inactive" << eol;
    }
    if (!hasApplication_) return s.str();
    uint16_t port = sctpPort_.value_or(5000);
    if (legacySctpmap_) {
        s << "m=application 9 DTLS/SCTP " << port << eol;
    } else {
        s << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" << eol;
    }
    s << "c=IN IP4 0.0.0.0" << eol;
    s << "a=mid:" << mid_ << eol;
    if (iceUfrag_) s << "a=ice-ufrag:" << *iceUfrag_ << eol;
    if (icePwd_) s << "a=ice-pwd:" << *icePwd_ << eol;
    if (iceTrickle_) s << "a=ice-options:trickle" << eol;
    for (auto& f : fingerprints_) s << "a=fingerprint:" << f.algorithm << " " << f.value << eol;
    if (role_) {
        s << "a=setup:" << (*role_ == Role::ActPass ? "actpass" : *role_ == Role::Active ? "active" : "passive") << eol;
    }
    if (legacySctpmap_) {
        s << "a=sctpmap:" << port << " webrtc-datachannel 65535" << eol;
    } else {
        s << "a=sctp-port:" << port << eol;
    }
    if (maxMessageSize_) s << "a=max-message-size:" << *maxMessageSize_ << eol;
    for (auto& c : candidates_) s << std::string(c) << eol;
    if (endOfCandidates_) s << "a=end-of-candidates" << eol;
    return s.str();
}

}  // namespace brelin::rtc
