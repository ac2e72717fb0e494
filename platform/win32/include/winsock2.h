// Stand-in for Winsock's header: only the option the driver sets on its
// listening socket. The sockets themselves are not stood in (the HTTP library
// uses the system's own), so the option is mapped onto its local equivalent.
#pragma once

#include <sys/socket.h>

// On Windows a socket with SO_EXCLUSIVEADDRUSE cannot be bound over by
// another, where plain SO_REUSEADDR would let one. Here SO_REUSEADDR already
// gives that: a second listener on the port is refused, and only connections
// of an earlier run lingering in TIME_WAIT are bound past.
#define SO_EXCLUSIVEADDRUSE SO_REUSEADDR
