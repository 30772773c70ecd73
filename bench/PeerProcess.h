#pragma once
// A relay under measurement, started as a child process: the real
// TALVEX_server (a copy in a temp directory beside its ClientNames.dat, on
// the offscreen platform, its XDG_CACHE_HOME a directory of its own there)
// or `ncat --broker`. Also reads what the kernel reports of the child:
// resident memory, CPU time, and the disk its spool files take.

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
    // Sockets it has open now.
    int OpenSockets() const;
    // Whether it still runs.
    bool Alive() const;
    // Whether it keeps a spool directory (TALVEX_server; ncat has none).
    bool HasSpool() const { return !spoolDirectory_.empty(); }
    // Disk the spool files it holds open take (st_blocks of every descriptor
    // whose target lies in the spool directory). They are O_TMPFILE files,
    // so they show only as descriptors.
    uint64_t SpoolBytes() const;
    // Files anyone can see in the spool directory: none, as the spool's are
    // nameless.
    int VisibleSpoolFiles() const;

private:
    PeerProcess(pid_t pid, uint16_t port, std::string directory, std::string spoolDirectory, double stopSeconds);
    static pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& workingDirectory, const std::string& logFile);
    void AwaitListening(double seconds);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string directory_;  // the temp directory, removed at the end ("" for none)
    std::string spoolDirectory_; // $XDG_CACHE_HOME/TALVEX_server, canonical ("" for none)
    double stopSeconds_ = 2; // time it has to exit after SIGTERM
};
