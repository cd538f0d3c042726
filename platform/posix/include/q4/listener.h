// How this side's Windows Sockets keeps a listening port to one socket.
#pragma once

#include <winsock.h>

namespace q4wsa {

// The option a listening socket turns on (value 1) before its bind. On POSIX
// that is SO_REUSEADDR: the port can be listened on again at once while
// connections of an earlier server are in their time-wait state; a port
// that another socket listens on stays refused (WSAEADDRINUSE).
inline constexpr int kListenerAddressOption = SO_REUSEADDR;

}  // namespace q4wsa
