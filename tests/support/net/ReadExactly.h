// Reads a blocking socket until it has given `count` bytes, for tests that play
// a raw peer: fewer bytes back mean the connection ended (or its receive
// time-out passed) first.
#pragma once

#include <sys/socket.h>

#include "model/Bytes.h"

namespace kavro::test {

inline Bytes readExactly(int fd, size_t count) {
    Bytes out(count);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace kavro::test
