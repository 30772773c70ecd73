#pragma once
// Links slower than loopback, for the cases that need them: the benchmark
// moves into a network namespace of its own (so its port 7322 and its
// qdisc touch nobody else's), and shapes that namespace's lo with htb. Each
// shaped link is an htb class of its own rate that u32 filters feed; all
// other traffic goes through a class far faster than loopback runs.

#include <string>
#include <vector>

// Moves this process (and every child it starts later) into a fresh network
// namespace with lo up, and checks that htb can be set on it. Returns ""
// then; otherwise why the shaped cases cannot run (not root, no tc, ...).
// Must run before any other thread or child starts.
std::string EnterShapeableNetwork();

struct ShapedLink {
    std::string rate;                  // as tc reads it: "1gbit", "80mbit"
    std::vector<std::string> matches;  // u32 selectors, each a filter: "ip dst 127.0.0.4/32"
};

// The links on lo for as long as it lives; lo unshaped again afterwards.
class TrafficShaping {
public:
    explicit TrafficShaping(const std::vector<ShapedLink>& links);
    ~TrafficShaping();
    TrafficShaping(const TrafficShaping&) = delete;
    TrafficShaping& operator=(const TrafficShaping&) = delete;

private:
    static void AddClasses(const std::vector<ShapedLink>& links);
};
