/*
 * Starts each relay as a forked child and reads its state from /proc while it runs. StartTalvex
 * and StartNcat fork through Spawn, wrap the child in a PeerProcess before waiting for it to
 * listen, and return it by move. From then on that object's destructor stops the child and deletes
 * its temp directory. ResidentBytes, CpuNanoseconds, OpenSockets and SpoolBytes each read
 * /proc/<pid> afresh on every call. When those files cannot be read, they return 0 or stop
 * counting.
 */
#include "PeerProcess.h"

#include "FanOut.h"
#include "Loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file at once. If it cannot be opened, nothing is inserted and the result is
// empty, which the callers parse as 0.
std::string ReadProcFile(pid_t pid, const char* name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Start and stop under a wrapper such as valgrind take this long at most.
constexpr double kWrappedSeconds = 120;

// Puts the wrapper's words before the command, so {"valgrind", "--tool=massif"} and {"ncat", ...}
// run as valgrind --tool=massif ncat ...; an empty wrapper leaves argv as it is.
std::vector<std::string> Wrapped(const std::vector<std::string>& wrapper, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    return argv;
}

} // namespace

PeerProcess::PeerProcess(pid_t pid, uint16_t port, std::string directory, std::string spoolDirectory,
                         double stopSeconds)
    : pid_(pid), port_(port), directory_(std::move(directory)), spoolDirectory_(std::move(spoolDirectory)),
      stopSeconds_(stopSeconds)
{
}

// Leaves `other` with pid -1 and no directory, so its destructor neither signals the child nor
// removes the directory now owned here.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), directory_(std::move(other.directory_)),
      spoolDirectory_(std::move(other.spoolDirectory_)), stopSeconds_(other.stopSeconds_)
{
    other.pid_ = -1;
    other.directory_.clear();
}

PeerProcess::~PeerProcess()
{
    if (pid_ > 0) {
        // SIGTERM runs the program's orderly close; SIGKILL if it hangs.
        ::kill(pid_, SIGTERM);
        // Polls every 20 ms up to stopSeconds_ * 50 times, that is for stopSeconds_ seconds: 2 s
        // gives 100 polls. A waitpid that reaps the child returns its pid and ends the loop early.
        for (int i = 0; i < stopSeconds_ * 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            ::usleep(20000);
        // Once the child has been reaped, waitpid fails instead of returning 0. SIGKILL therefore
        // goes only to a child still running, and the blocking waitpid then reaps it.
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Errors are ignored so the destructor does not throw. An empty directory_ (ncat, or a
    // moved-from object) skips this.
    if (!directory_.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
}

pid_t PeerProcess::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& workingDirectory, const std::string& logFile)
{
    // In the parent this returns the child's pid. The child never returns: it becomes argv[0], or
    // it exits with 127, as it also does when chdir fails.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid > 0)
        return pid;
    // Child: quiet, in its directory, with the given environment added.
    const int in = ::open("/dev/null", O_RDONLY);
    // The log is truncated on each start, and stdout and stderr share it.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
        ::_exit(127);
    // putenv keeps the given pointers rather than copies; they stay valid here because the strings
    // live until execvp replaces the process image.
    for (const std::string& assignment : env)
        ::putenv(const_cast<char*>(assignment.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // execvp needs argv to end in a null pointer, and it looks argv[0] up on PATH, so a bare
    // "ncat" is found.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void PeerProcess::AwaitListening(double seconds)
{
    // Alive is checked before the port, so a child that died at start throws at once instead of
    // after the whole wait.
    const double deadline = NowSeconds() + seconds;
    while (NowSeconds() < deadline) {
        if (!Alive())
            throw std::runtime_error("the relay on port " + std::to_string(port_) + " exited at start");
        if (loopback::Listening(port_))
            return;
        ::usleep(20000);
    }
    throw std::runtime_error("the relay did not listen on port " + std::to_string(port_));
}

PeerProcess PeerProcess::StartTalvex(const std::string& executable, const std::vector<std::string>& stations,
                                     uint16_t port, const std::vector<std::string>& wrapper)
{
    // Checked before anything is created, so a busy port throws with no temp directory to clean
    // up.
    if (!loopback::PortIsFree(port))
        throw std::runtime_error("port " + std::to_string(port) +
                                 " is busy (a test or another server is using it); stopping");
    // On disk, not tmpfs, so that the spool writes what it would write in use.
    char pattern[] = "/var/tmp/talvex-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in `pattern` in place, and that becomes the directory's path.
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    const fs::path directory = pattern;
    const fs::path copy = directory / "TALVEX_server";
    fs::copy_file(executable, copy);
    // owner_all gives the copy read, write and execute for its owner and nothing for anyone else.
    fs::permissions(copy, fs::perms::owner_all);
    {
        // Binary mode keeps each "\r\n" as written, one line per station.
        std::ofstream names(directory / "ClientNames.dat", std::ios::binary);
        for (const std::string& station : stations)
            names << station << "\r\n";
    }
    fs::create_directory(directory / "config");
    // Made canonical so that the spool path matches the resolved paths readlink returns for
    // /proc/<pid>/fd, which SpoolBytes compares as string prefixes.
    const fs::path cache = fs::canonical(directory) / "cache";
    fs::create_directory(cache);
    const pid_t pid = Spawn(Wrapped(wrapper, {copy.string()}),
                            {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + (directory / "config").string(),
                             "XDG_CACHE_HOME=" + cache.string()},
                            directory.string(), (directory / "output.log").string());
    const double seconds = wrapper.empty() ? 10 : kWrappedSeconds;
    // The object exists before the wait, so if AwaitListening throws, its destructor still stops
    // the child and removes the directory.
    PeerProcess process(pid, port, directory.string(), (cache / "TALVEX_server").string(), seconds);
    process.AwaitListening(seconds);
    return process;
}

PeerProcess PeerProcess::StartNcat(uint16_t port, const std::vector<std::string>& wrapper)
{
    // No working directory is given, so the child skips chdir, and its output is discarded.
    const pid_t pid = Spawn(Wrapped(wrapper, {"ncat", "--broker", "--listen", loopback::kServerAddress,
                                              std::to_string(port)}),
                            {}, "", "/dev/null");
    const double seconds = wrapper.empty() ? 10 : kWrappedSeconds;
    PeerProcess process(pid, port, "", "", seconds);
    process.AwaitListening(seconds);
    return process;
}

bool PeerProcess::Alive() const
{
    // WNOHANG makes waitpid return 0 while the child runs. Once the child has exited, the call
    // reaps it; later calls fail with -1, so the answer stays false.
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

uint64_t PeerProcess::ResidentBytes() const
{
    std::istringstream status(ReadProcFile(pid_, "status"));
    // The line reads like "VmRSS:   1234 kB". strtoull skips the spaces and stops at " kB", so
    // 1234 becomes 1263616 bytes. A missing line or file gives 0.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

uint64_t PeerProcess::CpuNanoseconds() const
{
    // The first field of schedstat is the time spent on the CPU in nanoseconds; strtoull stops at
    // the space after it.
    return std::strtoull(ReadProcFile(pid_, "schedstat").c_str(), nullptr, 10);
}

int PeerProcess::OpenSockets() const
{
    std::error_code error;
    int count = 0;
    // Stops at the first error and keeps the count so far. A descriptor whose link cannot be read
    // gives an empty path and is not counted.
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid_) + "/fd", error), end; !error && fd != end;
         fd.increment(error)) {
        std::error_code linkError;
        if (fs::read_symlink(fd->path(), linkError).string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

uint64_t PeerProcess::SpoolBytes() const
{
    if (!HasSpool())
        return 0;
    // The trailing slash keeps a sibling such as ".../TALVEX_server2" from matching.
    const std::string prefix = spoolDirectory_ + "/";
    uint64_t bytes = 0;
    std::error_code error;
    // A descriptor may close while it is looked at: it is skipped then.
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(fd.path(), linkError).string();
        struct stat file {};
        // stat on the /proc link follows it to the open file itself, even a nameless one.
        // st_blocks counts 512-byte units of disk actually allocated, not the file's length.
        if (!linkError && target.rfind(prefix, 0) == 0 && ::stat(fd.path().c_str(), &file) == 0)
            bytes += static_cast<uint64_t>(file.st_blocks) * 512;
    }
    return bytes;
}

int PeerProcess::VisibleSpoolFiles() const
{
    std::error_code error;
    int count = 0;
    // A missing spool directory gives an error at once and a count of 0.
    for (auto entry = fs::directory_iterator(spoolDirectory_, error); !error && entry != fs::directory_iterator();
         entry.increment(error))
        ++count;
    return count;
}
