// orlith-demo: runs, on this machine, what the program can do so far and says what it did.
#include <iostream>
#include <sstream>

#include "app/AppConfig.h"
#include "base/Log.h"

using namespace brelin;

int main(int argc, char** argv) {
    Log(Info, "Brelin", "=== Orlith Starting ===");
    AppConfig config = LoadAppConfig(argc, argv);
    std::ostringstream ss;
    ss << "Using signaling server: " << config.signalingUrl;
    Log(Info, "Brelin", ss.str());

    std::cout << "\norlith-demo: read the configuration from the environment and command line"
              << " and logged to the console and ./Orlith.log.\n";
    std::cout << "Remote sessions are not built yet; nothing was streamed.\n";
    Log(Info, "Brelin", "Orlith terminated.");
    return 0;
}
