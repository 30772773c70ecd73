/*
 * Moves the process into a network namespace of its own and shapes its lo with htb, by running ip
 * and tc through the shell. EnterShapeableNetwork must come first: it adds htb as a probe and then
 * deletes it. The constructor adds the root qdisc, a fast default class 1:10, and one class per
 * link with a u32 filter per match. The destructor removes the qdisc.
 */
#include "TrafficShaping.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// lo's MTU: with segmentation offload a packet on lo is up to 64 KiB, so a
// class must be able to send one whole (burst, quantum) or it stalls.
const std::string kClassOptions = " mtu 65536 quantum 65536 burst 128k cburst 128k";
// The class for everything not shaped: far above what loopback carries.
const std::string kFastClass = "1:10";
const std::string kFastRate = "100gbit";

bool Run(const std::string& command)
{
    // Output is discarded; only a zero exit status counts as success.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void MustRun(const std::string& command)
{
    if (!Run(command))
        throw std::runtime_error("shaping lo: `" + command + "` failed");
}

} // namespace

std::string EnterShapeableNetwork()
{
    if (::geteuid() != 0)
        return "not root: a network namespace of its own and tc need root";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (!Run("ip link set lo up"))
        return "`ip link set lo up` failed (is iproute2 installed?)";
    if (!Run("tc qdisc add dev lo root handle 1: htb default 10"))
        return "`tc qdisc add dev lo root handle 1: htb` failed (no tc, or no htb in this kernel)";
    // Removing the probe leaves lo bare, so the constructor's add does not fail on an existing
    // root.
    Run("tc qdisc del dev lo root");
    return "";
}

TrafficShaping::TrafficShaping(const std::vector<ShapedLink>& links)
{
    MustRun("tc qdisc add dev lo root handle 1: htb default 10");
    try {
        AddClasses(links);
    } catch (...) {
        // A throwing constructor gets no destructor run, so the partly built qdisc is removed
        // here.
        Run("tc qdisc del dev lo root");
        throw;
    }
}

void TrafficShaping::AddClasses(const std::vector<ShapedLink>& links)
{
    MustRun("tc class add dev lo parent 1: classid " + kFastClass + " htb rate " + kFastRate + kClassOptions);
    // Two links get classes 1:20 and 1:30; filter priorities count on across links, so each filter
    // gets its own.
    int minor = 20;
    int priority = 1;
    for (const ShapedLink& link : links) {
        const std::string classId = "1:" + std::to_string(minor);
        MustRun("tc class add dev lo parent 1: classid " + classId + " htb rate " + link.rate + kClassOptions);
        for (const std::string& match : link.matches)
            MustRun("tc filter add dev lo parent 1: protocol ip prio " + std::to_string(priority++) +
                    " u32 match " + match + " flowid " + classId);
        minor += 10;
    }
}

TrafficShaping::~TrafficShaping()
{
    Run("tc qdisc del dev lo root");
}
