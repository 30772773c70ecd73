/*
 * Builds the benchmark table and judges each row's goal. Table::operator[] finds or appends a row
 * by name, so rows keep their first-use order. Print turns each row's samples into per-peer
 * medians and prints each peer's median and range, the relay's ratios to ncat and to direct, and
 * the verdict of the row's goal test.
 */
#include "Table.h"

#include "Stats.h"

#include <algorithm>
#include <cstdio>

namespace {

// Nearest-rank median with the sample's extremes: {3,1,2} prints "2 [1..3]". With {1,2,3,4}, rank
// ceil(0.5*4)=2 gives the lower middle value, 2.
std::string Cell(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.4g [%.4g..%.4g]", Median(values), *low, *high);
    return text;
}

std::string Ratio(const std::map<std::string, double>& medians, const char* peer)
{
    // Checking both medians first keeps at() from throwing when a peer was not measured. Relay 200
    // and ncat 100 give "2.00".
    if (!medians.count(kTalvex) || !medians.count(peer))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", medians.at(kTalvex) / medians.at(peer));
    return text;
}

// A goal on the relay's median and the peer's (nothing: the relay's alone).
GoalTest OnMedians(const char* peer, std::function<bool(double relay, double peer)> test)
{
    return [=](const std::map<std::string, double>& m) {
        // A missing median fails the goal instead of throwing. Without a peer, 0 is passed and the
        // tests ignore it.
        return m.count(kTalvex) && (!peer || m.count(peer)) && test(m.at(kTalvex), peer ? m.at(peer) : 0);
    };
}

} // namespace

GoalTest AtMost(double limit)
{
    return OnMedians(nullptr, [=](double relay, double) { return relay <= limit; });
}

GoalTest AtLeast(double limit)
{
    return OnMedians(nullptr, [=](double relay, double) { return relay >= limit; });
}

GoalTest TimesPeerAtLeast(const char* peer, double factor)
{
    return OnMedians(peer, [=](double relay, double other) { return relay >= factor * other; });
}

GoalTest TimesPeerAtMost(const char* peer, double factor)
{
    return OnMedians(peer, [=](double relay, double other) { return relay <= factor * other; });
}

Table::Row& Table::operator[](const std::string& name)
{
    // The linear search by name is what keeps rows in first-use order.
    for (Row& row : rows_)
        if (row.name == name)
            return row;
    rows_.push_back({name, {}, {}, {}});
    return rows_.back();
}

void Table::Print() const
{
    std::printf("\n%-40s %-26s %-26s %-26s %-7s %-7s %-34s %s\n", "case", "TALVEX median [min..max]",
                "ncat --broker", "direct", "T/ncat", "T/dir", "goal", "met");
    for (const Row& row : rows_) {
        // Rows that have only a goal were not run and are left out.
        if (row.samples.empty())
            continue;
        std::map<std::string, double> medians;
        for (const auto& [peer, values] : row.samples)
            medians[peer] = Median(values);
        const auto cell = [&](const char* peer) {
            return row.samples.count(peer) ? Cell(row.samples.at(peer)) : std::string("-");
        };
        std::printf("%-40s %-26s %-26s %-26s %-7s %-7s %-34s %s\n", row.name.c_str(),
                    cell(kTalvex).c_str(), cell(kNcat).c_str(), cell(kDirect).c_str(),
                    Ratio(medians, kNcat).c_str(), Ratio(medians, kDirect).c_str(), row.goal.c_str(),
                    row.met ? (row.met(medians) ? "yes" : "NO") : "");
    }
    std::fflush(stdout);
}
