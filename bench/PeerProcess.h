#pragma once
// A relay under measurement, started as a child process: the real
// TALVEX_server (a copy in a temp directory beside its ClientNames.dat, on
// the offscreen platform) or `ncat --broker`. Also reads what the kernel
// reports of the child: resident memory and CPU time.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class PeerProcess {
public:
    // Starts a copy of the executable in a fresh temp directory, its
    // Working Stations list holding `stations`; returns once it listens on
    // `port`. Throws on failure.
    // `wrapper`: a command line the process runs under (a profiler), which
    // it is given more time to start and to finish under.
    static PeerProcess StartTalvex(const std::string& executable, const std::vector<std::string>& stations,
                                   uint16_t port, const std::vector<std::string>& wrapper = {});
    // ncat --broker on 127.0.0.1:port.
    static PeerProcess StartNcat(uint16_t port, const std::vector<std::string>& wrapper = {});

    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&&) = delete;
    ~PeerProcess();

    uint16_t Port() const { return port_; }
    // Resident memory in bytes (VmRSS: the process's pages, no socket buffers).
    uint64_t ResidentBytes() const;
    // CPU time of the main thread so far, in nanoseconds (schedstat).
    uint64_t CpuNanoseconds() const;
    // Whether it still runs.
    bool Alive() const;

private:
    PeerProcess(pid_t pid, uint16_t port, std::string directory, double stopSeconds);
    static pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& workingDirectory, const std::string& logFile);
    void AwaitListening(double seconds);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string directory_;  // the temp directory, removed at the end ("" for none)
    double stopSeconds_ = 2; // time it has to exit after SIGTERM
};
