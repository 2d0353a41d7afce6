/*
 * Converts between host text, IpAddress values and socket addresses for the link code. Names
 * resolve through getaddrinfo into a list of IpAddress without duplicates, and ResolveToSockaddr
 * turns its first IPv4 entry, or its first entry when none is IPv4, plus a port into a sockaddr
 * for bind or connect. In the other direction SockaddrToString prints host:port, IPv6 in brackets,
 * using IpAddress::ToString. ParseSockaddr and ParseIpLiteralText accept only numeric literals and
 * look nothing up. CleanPosixPath is a separate text helper for slash-separated paths.
 */
#include "platform/net-common.h"

#include <cstring>

namespace trv {

namespace {

// Only AF_INET is tested; any other family is read as IPv6, so sa must be one of the two.
IpAddress FromSockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes, &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.bytes, &in6->sin6_addr, 16);
  }
  return a;
}

}  // namespace

// Example: 2001:db8:0:0:1:0:0:1 has two zero runs of length 2 at groups 2 and 5; the first wins,
// giving 2001:db8::1:0:0:1. All zeros give "::".
std::string IpAddress::ToString() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  // RFC 5952: lower case, the longest run of two or more zero groups as "::".
  uint16_t g[8];
  // Each group is two bytes in network order, high byte first.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the earlier of equal runs, and a lone zero group is never compressed.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // IPv4-mapped addresses print in their dotted form.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  std::string out;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // A colon goes between groups, but not right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// SOCK_DGRAM in the hints only keeps getaddrinfo from listing each address once per socket type.
// On Windows every lookup failure reads "no such host". Entries of other families are skipped, and
// if none are left the lookup fails, so a success always holds at least one address.
Status ResolveWithGetaddrinfo(const std::string& host, std::vector<IpAddress>* addrs) {
  addrs->clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
#ifdef _WIN32
    return Status::Error("lookup " + host + ": no such host");
#else
    return Status::Error("lookup " + host + ": " + gai_strerror(rc));
#endif
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    IpAddress a = FromSockaddr(p->ai_addr);
    bool dup = false;
    // A duplicate has the same family flag and the same 16 bytes.
    for (const auto& b : *addrs) dup = dup || (b.v6 == a.v6 && std::memcmp(b.bytes, a.bytes, 16) == 0);
    if (!dup) addrs->push_back(a);
  }
  freeaddrinfo(res);
  if (addrs->empty()) return Status::Error("lookup " + host + ": no such host");
  return Status::OK();
}

Status ResolveToSockaddr(const std::string& host, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  std::string h = host;
  // Strips one pair of brackets, so "[::1]" resolves as ::1.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::vector<IpAddress> addrs;
  Status s = ResolveWithGetaddrinfo(h, &addrs);
  if (!s.ok()) return s;
  const IpAddress* pick = &addrs[0];
  for (const auto& a : addrs) {
    if (!a.v6) {
      pick = &a;
      break;
    }
  }
  // Zeroing first leaves sin_zero and the IPv6 flow info and scope id at 0.
  std::memset(ss, 0, sizeof *ss);
  if (!pick->v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, pick->bytes, 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, pick->bytes, 16);
    *len = sizeof(sockaddr_in6);
  }
  return Status::OK();
}

std::string SockaddrToString(const sockaddr* sa) {
  IpAddress a = FromSockaddr(sa);
  uint16_t port = sa->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  if (a.v6) return "[" + a.ToString() + "]:" + std::to_string(port);
  return a.ToString() + ":" + std::to_string(port);
}

bool ParseSockaddr(const std::string& text, sockaddr_storage* ss, socklen_t* len) {
  // Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  // The port must be 1 to 5 digits and at most 65535, so "99999" parses but is refused below.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::memset(ss, 0, sizeof *ss);
  auto* in = reinterpret_cast<sockaddr_in*>(ss);
  // Numeric text only: IPv4 is tried first, then IPv6, and a name fails both.
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool ParseIpLiteralText(const std::string& text, IpAddress* addr) {
  *addr = IpAddress();
  // inet_pton stops at a NUL, so text with one inside could otherwise pass on its prefix alone.
  if (text.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, text.c_str(), addr->bytes) == 1) return true;
  // Text with a zone index (%), as in fe80::1%eth0, is refused.
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), addr->bytes) == 1) {
    addr->v6 = true;
    return true;
  }
  return false;
}

// Splits on '/', drops empty and . parts, and lets .. remove the previous part but never climb
// above the root; the result is always absolute. E.g. "a//b/./../c/" becomes "/a/c", and "" or
// "/.." becomes "/".
std::string CleanPosixPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= also handles the text after the last slash.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace trv
