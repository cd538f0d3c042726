// The loopback address.
#include "loopback/loopback.h"

namespace loopback {

sockaddr_in address(u_short port) {
  return addressOf(htonl(INADDR_LOOPBACK), port);
}

}  // namespace loopback
