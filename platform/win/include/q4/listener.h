// How this side's Windows Sockets keeps a listening port to one socket.
#pragma once

#include <winsock.h>

namespace q4wsa {

// The option a listening socket turns on (value 1) before its bind. On
// Windows that is SO_EXCLUSIVEADDRUSE (the value of winsock2.h, which
// winsock.h lacks): no other socket may bind the port while it is held,
// whatever options that socket sets. SO_REUSEADDR would let a second socket
// bind a port in use and take its connections, and Windows needs nothing to
// listen again on a port with connections in their time-wait state.
inline constexpr int kListenerAddressOption = static_cast<int>(~SO_REUSEADDR);

}  // namespace q4wsa
