#pragma once
// The error classes the handlers raise. Messages are byte strings of the
// 8-bit character set (paths as the file system has them); the default
// error report shows them in the locale's encoding.

#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Socket component failures: "Windows socket error: ...", "Asynchronous socket error %d".
// One that belongs to a station carries its address, for the journal's
// copy of the report; the report's own text stays without it.
class ESocketError : public Exception {
public:
    using Exception::Exception;
    const std::string& Station() const { return station_; }
    void SetStation(std::string address) { station_ = std::move(address); }

private:
    std::string station_;
};

// List-box index errors: "List index out of bounds (%d)".
class EListError : public Exception {
public:
    using Exception::Exception;
};

// "Cannot open file %s"
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// "Cannot create file %s"
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

// "Stream write error"
class EWriteError : public Exception {
public:
    using Exception::Exception;
};

// Form storage could not read or write the placement store.
class EStorageError : public Exception {
public:
    using Exception::Exception;
};

} // namespace platform
