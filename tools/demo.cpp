// orlith-demo: runs, on this machine, what the program can do so far and says plainly what it did.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "app/AppConfig.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "diagnostics/SessionStats.h"

using namespace brelin;

int main(int argc, char** argv) {
    Log(Info, "Brelin", "=== Orlith Starting ===");
    AppConfig config = LoadAppConfig(argc, argv);
    std::ostringstream ss;
    ss << "Using signaling server: " << config.signalingUrl;
    Log(Info, "Brelin", ss.str());

    // One second of the statistics record with its file switched on.
    setenv("BRELIN_STATS", "1", 0);
    SessionStats& stats = SessionStats::Get();
    std::mutex m;
    std::condition_variable cv;
    bool sampled = false;
    stats.SetOnSampled([&] {
        std::lock_guard<std::mutex> l(m);
        sampled = true;
        cv.notify_all();
    });
    stats.Start("demo");
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(5), [&] { return sampled; });
    }
    stats.Stop();
    stats.SetOnSampled(nullptr);
    const std::string statsPath = JoinPath(ExecutableDir(), "stats_demo_" + std::to_string(getpid()) + ".jsonl");
    Log(Info, "Brelin", "Orlith terminated.");

    std::cout << "\norlith-demo did this:\n"
              << "  - read the configuration from the environment and the command line (signaling server "
              << config.signalingUrl << ")\n"
              << "  - logged to the console and appended to ./Orlith.log\n"
              << "  - ran the statistics record for one second; its line is in " << statsPath << ":\n    ";
    std::ifstream in(statsPath);
    std::string line;
    std::getline(in, line);
    std::cout << (line.empty() ? "(no line: BRELIN_STATS=0 turned the file off)" : line) << "\n"
              << "Remote sessions are not built yet: nothing was captured, streamed or shown.\n";
    return 0;
}
