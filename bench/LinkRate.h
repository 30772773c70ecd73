#pragma once
// What a (shaped) loopback link carries: one TCP stream from one address to
// another, no relay between, so a figure beside it can be read against it.

#include <cstdint>
#include <string>

// Bytes a second of `bytes` sent from `from` to a listener on `to`, from
// the first send to the last byte read.
double TransferRate(const std::string& from, const std::string& to, uint64_t bytes);
