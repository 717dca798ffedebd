#pragma once

// The host identity file: Desk ID and registration token, one per line, in
// "<user data folder>/Orlith/host_identity.txt", readable and writable by its user only.

#include <string>

namespace brelin {

struct HostIdentity {
    std::string deskId;
    std::string token;
};

// The file's path, or empty when the user data folder cannot be named.
std::string HostIdentityPath();

// Missing file or lines give empty strings; trailing carriage returns and blanks are removed.
HostIdentity LoadHostIdentity();

// Replaces the file; failures are silent (the next registration simply gets a new Desk ID).
void SaveHostIdentity(const std::string& deskId, const std::string& token);

}  // namespace brelin
