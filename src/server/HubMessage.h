#pragma once

// A client message as the hub reads it: its "type" and the string fields the hub knows. Every
// message a client sends is one flat JSON object of strings; those whose text is plain ASCII
// (all that peers send in practice: SDP, candidates, IDs) are read by a small scanner without
// building a JSON document, everything else by the full parser, with the same result.

#include <optional>
#include <string>
#include <string_view>

namespace brelin::server {

struct HubMessage {
    std::string type;
    std::optional<std::string> id, pin, token, reason, sdp, candidate, mid, viewerSessionId;
};

// Parses text. On failure returns false with error set to the answer's text ("Malformed
// message: ...").
bool ParseHubMessage(std::string_view text, HubMessage& out, std::string& error);

// Appends s (valid UTF-8) as a JSON string, escaped as nlohmann's dump escapes it.
void AppendJsonString(std::string& out, std::string_view s);

namespace detail {
// The scanner alone: true when text is a flat object of ASCII strings without duplicate keys
// (then out is filled); false means "ask the full parser", not "invalid".
bool ScanFlatAscii(std::string_view text, HubMessage& out);
}  // namespace detail

}  // namespace brelin::server
