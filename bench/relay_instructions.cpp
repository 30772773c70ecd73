// User-space instructions per relayed message, counted by callgrind: the
// real TALVEX_server against `ncat --broker`, both driven alike (64-byte
// messages at 1000 a second to 4 stations, every byte verified). Each peer
// runs twice, with few and with many messages; the difference over the
// difference in messages leaves start, connections and exit out.
//   relay_instructions <TALVEX_server> [--keep DIR]
// --keep leaves the four callgrind outputs in DIR, for callgrind_annotate.

#include "Loopback.h"
#include "PeerProcess.h"
#include "RelayCases.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kTalvexPort = 7322;
constexpr int kStations = 4;
constexpr int kFewMessages = 200;
constexpr int kManyMessages = 1200;

// The "totals:" figure of a callgrind output file: instructions executed.
double TotalInstructions(const std::string& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    throw std::runtime_error("no totals in " + file);
}

using Starter = std::function<PeerProcess(const std::vector<std::string>& wrapper)>;

// Where the callgrind outputs go: kept in keepDirectory when given,
// otherwise in a temporary directory removed afterwards.
double InstructionsFor(const Starter& start, uint16_t port, int messages, const std::string& name,
                       const std::string& keepDirectory)
{
    char scratch[] = "/tmp/relay-instructions-XXXXXX";
    const bool keep = !keepDirectory.empty();
    if (!keep && !::mkdtemp(scratch))
        throw std::runtime_error("mkdtemp failed");
    const std::string out =
        (keep ? keepDirectory : std::string(scratch)) + "/callgrind." + name + "." + std::to_string(messages);
    {
        const PeerProcess peer = start({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out});
        MessageLatency(port, kStations, messages);
    }
    const double total = TotalInstructions(out);
    if (!keep) {
        std::remove(out.c_str());
        ::rmdir(scratch);
    }
    return total;
}

double PerMessage(const Starter& start, uint16_t port, const std::string& name, const std::string& keepDirectory)
{
    const double few = InstructionsFor(start, port, kFewMessages, name, keepDirectory);
    const double many = InstructionsFor(start, port, kManyMessages, name, keepDirectory);
    return (many - few) / (kManyMessages - kFewMessages);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const bool keeping = argc == 4 && std::string(argv[2]) == "--keep";
    if (argc != 2 && !keeping) {
        std::fprintf(stderr, "usage: %s <TALVEX_server> [--keep DIR]\n", argv[0]);
        return 2;
    }
    const std::string keepDirectory = keeping ? argv[3] : "";
    try {
        if (!loopback::PortIsFree(kTalvexPort)) {
            std::fprintf(stderr, "port %u is busy; not measuring\n", kTalvexPort);
            return 2;
        }
        std::vector<std::string> stations;
        for (int i = 0; i < kStations; ++i)
            stations.push_back(loopback::StationAddress(i));
        const std::string executable = argv[1];
        const double talvex = PerMessage(
            [&](const auto& wrapper) { return PeerProcess::StartTalvex(executable, stations, kTalvexPort, wrapper); },
            kTalvexPort, "talvex", keepDirectory);
        uint16_t ncatPort = 0;
        ::close(loopback::ListenOnFreePort(loopback::kServerAddress, ncatPort));
        const double ncat =
            PerMessage([&](const auto& wrapper) { return PeerProcess::StartNcat(ncatPort, wrapper); }, ncatPort,
                       "ncat", keepDirectory);
        std::printf("\nuser-space instructions per message, N=%d: TALVEX %.0f, ncat --broker %.0f, "
                    "TALVEX/ncat %.2f (goal <= 2: %s)\n",
                    kStations, talvex, ncat, talvex / ncat, talvex <= 2 * ncat ? "yes" : "NO");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_instructions: %s\n", e.what());
        return 1;
    }
}
