/*
 * Maps each error kind to an HTTP status, a text code and a process exit code, and builds internal
 * errors whose detail goes to standard error while the caller gets a fixed message.
 */
#include "kernel/error.h"

#include <cstdio>
#include <cstring>

namespace vuo {

int http_status(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid: return 400;
        case ErrorKind::unauthorized: return 401;
        case ErrorKind::forbidden: return 403;
        case ErrorKind::not_found: return 404;
        case ErrorKind::conflict: return 409;
        case ErrorKind::quota: return 402;
        case ErrorKind::unavailable: return 503;
        case ErrorKind::internal: return 500;
    }
    // Reached just for a value outside the enumerators, which C++ allows through a cast; it is
    // treated as internal.
    return 500;
}

const char* error_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid: return "invalid";
        case ErrorKind::unauthorized: return "unauthorized";
        case ErrorKind::forbidden: return "forbidden";
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::conflict: return "conflict";
        case ErrorKind::quota: return "quota";
        case ErrorKind::unavailable: return "unavailable";
        case ErrorKind::internal: return "internal";
    }
    return "internal";
}

int exit_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid: return 2;
        case ErrorKind::unauthorized:
        case ErrorKind::forbidden: return 3;
        case ErrorKind::not_found: return 4;
        // Conflict, quota, unavailable and internal share 1.
        default: return 1;
    }
}

Error internal_error(std::string_view detail) {
    std::string line = "internal error: ";
    line.append(detail);
    line.push_back('\n');
    // Written by length, so a zero byte inside the detail does not cut the line short.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return Error{ErrorKind::internal, "internal error"};
}

// With "open a.txt" and ENOENT the detail reads "open a.txt: " followed by the system's text for
// that errno.
Error io_error(std::string_view what, int errnum) {
    std::string detail(what);
    detail += ": ";
    detail += std::strerror(errnum);
    return internal_error(detail);
}

Error http_error(std::string_view detail) { return internal_error(detail); }

}  // namespace vuo
