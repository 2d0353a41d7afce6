// Helpers shared by the POSIX and Windows sides of Env (platform/ only).
#pragma once

#ifdef _WIN32
// The order matters: winsock2.h before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"

namespace trv {

// The real platform Env (defined by env_posix.cc or env_windows.cc).
Env* RealEnv();

// Resolves a host name or numeric address with getaddrinfo.
Status ResolveWithGetaddrinfo(const std::string& host, std::vector<IpAddress>* addrs);
// Resolves host and fills a socket address with the port; the first IPv4
// address is preferred.
Status ResolveToSockaddr(const std::string& host, uint16_t port, sockaddr_storage* ss, socklen_t* len);
// "host:port" or "[v6]:port" of a socket address.
std::string SockaddrToString(const sockaddr* sa);
// Parses a numeric "host:port" / "[v6]:port".
bool ParseSockaddr(const std::string& text, sockaddr_storage* ss, socklen_t* len);
// inet_pton of IPv4 then IPv6.
bool ParseIpLiteralText(const std::string& text, IpAddress* addr);
// Lexical clean-up of an absolute "/"-separated path: removes ".", "..",
// doubled separators and a trailing separator.
std::string CleanPosixPath(const std::string& path);

}  // namespace trv
