// Receiving GELF messages on a loopback UDP listener in tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <string>

#include "platform/env.h"

namespace trv::testing {

// The gzip-decompressed text, or "" when it is not one whole gzip stream.
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

// Receives one GELF message: a single datagram or all chunks of one id.
struct Received {
  std::string compressed;
  size_t datagrams = 0;
  size_t last_chunk_size = 0;
};

inline Received ReceiveMessage(UdpSocket* sock) {
  Received r;
  uint8_t buf[65536];
  size_t n = 0;
  std::string from;
  std::map<int, std::string> chunks;
  int count = -1;
  std::string id;
  while (true) {
    Status s = sock->ReceiveFrom(buf, sizeof buf, &n, &from, std::chrono::milliseconds(5000));
    if (!s.ok()) return Received{};
    ++r.datagrams;
    if (n >= 2 && buf[0] == 0x1e && buf[1] == 0x0f) {
      EXPECT_GE(n, 12u);
      std::string this_id(reinterpret_cast<char*>(buf + 2), 8);
      if (id.empty()) id = this_id;
      EXPECT_EQ(this_id, id);
      count = buf[11];
      chunks[buf[10]] = std::string(reinterpret_cast<char*>(buf + 12), n - 12);
      EXPECT_LE(n, 1420u);
      if (static_cast<int>(chunks.size()) == count) break;
    } else {
      r.compressed.assign(reinterpret_cast<char*>(buf), n);
      EXPECT_LE(n, 1420u);
      return r;
    }
  }
  for (auto& [seq, data] : chunks) r.compressed += data;
  r.last_chunk_size = chunks.rbegin()->second.size();
  return r;
}

}  // namespace trv::testing
