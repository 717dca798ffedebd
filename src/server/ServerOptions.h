#pragma once

// Command line of orlith-signal.

#include <string>
#include <vector>

#include "server/SignalHub.h"
#include "server/WsServer.h"

namespace brelin::server {

struct ServerOptions {
    WsServerOptions net;
    std::string dbPath;        // empty: DefaultDatabasePath()
    int deskExpiryDays = 180;  // desks unseen this long are forgotten; 0: never
    std::string redisUrl;      // set: state shared with other instances through Redis
    HubConfig hub;
    std::string webRoot;  // --web DIR: the browser viewer's files; empty: found beside the executable
    bool noWeb = false;   // --no-web: no page; plain HTTP requests are refused
    bool help = false;
};

// False with error set on a bad command line. Secrets may come from files (--turn-secret-file,
// --turn-password-file) so that they need not appear in the process list.
bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions& out, std::string& error);

std::string ServerUsage();

}  // namespace brelin::server
