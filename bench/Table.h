#pragma once
// The benchmark's table: per case, the median and range of each peer's
// samples, the relay's ratios to ncat and to the direct stream, and the
// case's goal with whether the medians meet it.

#include <functional>
#include <map>
#include <string>
#include <vector>

// The peers, as the table's columns name them.
inline constexpr const char* kTalvex = "TALVEX";
inline constexpr const char* kNcat = "ncat";
inline constexpr const char* kDirect = "direct";

// Whether a case's medians, by peer, meet its goal.
using GoalTest = std::function<bool(const std::map<std::string, double>&)>;

// Goals on the relay's median: at most or at least `limit`; at least or at
// most `factor` times the peer's.
GoalTest AtMost(double limit);
GoalTest AtLeast(double limit);
GoalTest TimesPeerAtLeast(const char* peer, double factor);
GoalTest TimesPeerAtMost(const char* peer, double factor);

class Table {
public:
    void Add(const std::string& name, const std::string& peer, double value)
    {
        (*this)[name].samples[peer].push_back(value);
    }
    // Rows appear in the order of their first Goal or Add.
    void Goal(const std::string& name, std::string text, GoalTest met)
    {
        (*this)[name].goal = std::move(text);
        (*this)[name].met = std::move(met);
    }
    // Cases that were not run are left out.
    void Print() const;

private:
    struct Row {
        std::string name;
        std::map<std::string, std::vector<double>> samples;  // by peer
        std::string goal;
        GoalTest met;
    };
    Row& operator[](const std::string& name);

    std::vector<Row> rows_;
};
