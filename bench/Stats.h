#pragma once
// Order statistics of a sample.

#include <algorithm>
#include <cmath>
#include <vector>

// The value below which `fraction` of the sample lies (nearest rank).
inline double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

inline double Median(const std::vector<double>& values)
{
    return Percentile(values, 0.5);
}
