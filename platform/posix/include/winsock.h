// Windows Sockets 1.1, the subset our programs use, for the POSIX build.
//
// Names, types, constants and error codes are those of Windows Sockets, so
// the same sources build against the real <winsock.h> on Windows. Behaviour
// follows Windows where programs can tell the difference:
//
// - A SOCKET is an opaque handle, never 0 (the handle is the descriptor
//   plus one), INVALID_SOCKET on failure.
// - fd_set is a count and an array of FD_SETSIZE (64) handles; FD_SET leaves
//   a socket out when the set is full. select ignores its first argument and
//   works for any descriptor number.
// - Errors come back through WSAGetLastError as WSAE* codes; calls other than
//   WSAStartup fail with WSANOTINITIALISED before WSAStartup.
// - A blocking send sends the whole length before it returns.
// - SO_SNDBUF and SO_RCVBUF sizes below 64 KiB succeed but leave the
//   system's size: smaller buffers than a TCP segment stall this system's
//   TCP for hundreds of milliseconds per message.
//
// Every call here can be made to fail in a test: q4fault names
// "winsock.<call>" (for example "winsock.select", "winsock.recv",
// "winsock.WSAStartup"); the armed error is a WSAE* code, which the call then
// reports through WSAGetLastError (WSAStartup returns it). "winsock.send" and
// "winsock.recv" also accept short transfers (q4fault::armShort).
//
// A translation unit includes either this header or the C library's socket
// headers (<sys/socket.h>, <netinet/in.h>, <arpa/inet.h>, <sys/ioctl.h>),
// never both: the two declare the same names with different types.
#pragma once

#include <windef.h>
#include <stddef.h>
#include <sys/select.h>  // its fd_set and FD_* are replaced below
#include <sys/time.h>    // struct timeval: tv_sec and tv_usec, as on Windows

#include "platform/posix/winsock/options.h"

typedef UINT_PTR SOCKET;
typedef unsigned int u_int;

#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

// Socket sets of Windows Sockets: a count and an array of handles.
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
#define fd_set q4_fd_set
typedef struct q4_fd_set {
  u_int fd_count;               // sockets held in fd_array
  SOCKET fd_array[FD_SETSIZE];  // the sockets, in the order they were added
} q4_fd_set;

// Nonzero when s is in set.
int __WSAFDIsSet(SOCKET s, fd_set* set);

#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet((SOCKET)(s), (fd_set*)(set))
#define FD_SET(s, set) q4wsFdSet((SOCKET)(s), (fd_set*)(set))
#define FD_CLR(s, set) q4wsFdClr((SOCKET)(s), (fd_set*)(set))

// What FD_SET and FD_CLR do: add s unless it is there or the set is full;
// take s out, moving the later sockets up.
void q4wsFdSet(SOCKET s, fd_set* set);
void q4wsFdClr(SOCKET s, fd_set* set);

// Addresses.
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define INADDR_ANY ((u_long)0x00000000)
#define INADDR_LOOPBACK 0x7f000001
#define INADDR_NONE 0xffffffff

struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;  // the address bytes in network order
    struct {
      u_short s_w1, s_w2;
    } S_un_w;       // the address as two 16-bit words
    u_long S_addr;  // the address in network byte order
  } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
  u_short sa_family;  // address family
  char sa_data[14];   // the address, as its family has it
};

struct sockaddr_in {
  short sin_family;         // AF_INET
  u_short sin_port;         // port in network byte order
  struct in_addr sin_addr;  // address in network byte order
  char sin_zero[8];         // unused, zero
};

// Socket option levels and the options our layer translates (the one list
// of their numbers is platform/posix/winsock/options.h). SO_DEBUG and
// SO_ACCEPTCONN are named but not translated: getsockopt and setsockopt
// refuse them with WSAENOPROTOOPT.
#define Q4WS_NAME(level, name, number) name = (number),
enum { Q4WS_LEVELS(Q4WS_NAME) Q4WS_OPTIONS(Q4WS_NAME) };
#undef Q4WS_NAME
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002

// SO_LINGER value of Windows Sockets 1.1: two 16-bit members.
struct linger {
  u_short l_onoff;   // nonzero: linger on close
  u_short l_linger;  // seconds to linger; 0 with l_onoff resets at close
};

// ioctlsocket commands.
#define FIONREAD 0x4004667FL  // bytes waiting to be read, into *argp
#define FIONBIO 0x8004667EL   // *argp nonzero: non-blocking mode

// recv and send flags.
#define Q4WS_FLAG(name, number) name = (number),
enum { Q4WS_FLAGS(Q4WS_FLAG) };
#undef Q4WS_FLAG

// shutdown directions.
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

// WSAStartup's report.
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;                               // version the caller is to use
  WORD wHighVersion;                           // highest version supported
  char szDescription[WSADESCRIPTION_LEN + 1];  // implementation's description
  char szSystemStatus[WSASYS_STATUS_LEN + 1];  // status text
  unsigned short iMaxSockets;                  // obsolete, 0
  unsigned short iMaxUdpDg;                    // obsolete, 0
  char* lpVendorInfo;                          // obsolete, null
} WSADATA, *LPWSADATA;

#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))

// Error codes.
#define WSABASEERR 10000
#define WSAEINTR (WSABASEERR + 4)
#define WSAEBADF (WSABASEERR + 9)
#define WSAEACCES (WSABASEERR + 13)
#define WSAEFAULT (WSABASEERR + 14)
#define WSAEINVAL (WSABASEERR + 22)
#define WSAEMFILE (WSABASEERR + 24)
#define WSAEWOULDBLOCK (WSABASEERR + 35)
#define WSAEINPROGRESS (WSABASEERR + 36)
#define WSAEALREADY (WSABASEERR + 37)
#define WSAENOTSOCK (WSABASEERR + 38)
#define WSAEDESTADDRREQ (WSABASEERR + 39)
#define WSAEMSGSIZE (WSABASEERR + 40)
#define WSAEPROTOTYPE (WSABASEERR + 41)
#define WSAENOPROTOOPT (WSABASEERR + 42)
#define WSAEPROTONOSUPPORT (WSABASEERR + 43)
#define WSAESOCKTNOSUPPORT (WSABASEERR + 44)
#define WSAEOPNOTSUPP (WSABASEERR + 45)
#define WSAEPFNOSUPPORT (WSABASEERR + 46)
#define WSAEAFNOSUPPORT (WSABASEERR + 47)
#define WSAEADDRINUSE (WSABASEERR + 48)
#define WSAEADDRNOTAVAIL (WSABASEERR + 49)
#define WSAENETDOWN (WSABASEERR + 50)
#define WSAENETUNREACH (WSABASEERR + 51)
#define WSAENETRESET (WSABASEERR + 52)
#define WSAECONNABORTED (WSABASEERR + 53)
#define WSAECONNRESET (WSABASEERR + 54)
#define WSAENOBUFS (WSABASEERR + 55)
#define WSAEISCONN (WSABASEERR + 56)
#define WSAENOTCONN (WSABASEERR + 57)
#define WSAESHUTDOWN (WSABASEERR + 58)
#define WSAETOOMANYREFS (WSABASEERR + 59)
#define WSAETIMEDOUT (WSABASEERR + 60)
#define WSAECONNREFUSED (WSABASEERR + 61)
#define WSAELOOP (WSABASEERR + 62)
#define WSAENAMETOOLONG (WSABASEERR + 63)
#define WSAEHOSTDOWN (WSABASEERR + 64)
#define WSAEHOSTUNREACH (WSABASEERR + 65)
#define WSAENOTEMPTY (WSABASEERR + 66)
#define WSAEPROCLIM (WSABASEERR + 67)
#define WSAEUSERS (WSABASEERR + 68)
#define WSAEDQUOT (WSABASEERR + 69)
#define WSAESTALE (WSABASEERR + 70)
#define WSAEREMOTE (WSABASEERR + 71)
#define WSASYSNOTREADY (WSABASEERR + 91)
#define WSAVERNOTSUPPORTED (WSABASEERR + 92)
#define WSANOTINITIALISED (WSABASEERR + 93)
#define WSAHOST_NOT_FOUND (WSABASEERR + 1001)
#define WSATRY_AGAIN (WSABASEERR + 1002)
#define WSANO_RECOVERY (WSABASEERR + 1003)
#define WSANO_DATA (WSABASEERR + 1004)
#define WSANO_ADDRESS WSANO_DATA

// The calls. They have C++ linkage on purpose: the C library declares some of
// the same names (select, for one) with C linkage and other parameter types,
// and the two must be able to stand side by side as overloads.

// Start Windows Sockets. Versions below 1.1 fail with WSAVERNOTSUPPORTED;
// others succeed and *data tells version 1.1. Returns 0 or the error code.
// Each successful call must be matched by one WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// End one WSAStartup. SOCKET_ERROR with WSANOTINITIALISED when not started.
int WSACleanup(void);
// The error of the last failed call of this thread.
int WSAGetLastError(void);
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
// Ready sockets stay in the sets, the others are taken out; returns the
// number of ready sockets, 0 on time-out (timeout null: wait for ever).
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getpeername(SOCKET s, struct sockaddr* name, int* namelen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);

// Dotted text of an address in a buffer of this thread, valid until the next
// call; the address of dotted text, INADDR_NONE when it is not one.
char* inet_ntoa(struct in_addr in);
u_long inet_addr(const char* cp);

u_short htons(u_short hostshort);
u_short ntohs(u_short netshort);
u_long htonl(u_long hostlong);
u_long ntohl(u_long netlong);
