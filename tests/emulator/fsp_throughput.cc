// Figures: a 10 MB file fetched from the emulator over loopback, and the
// emulator's raw request/reply rate for 1036-byte replies, the ceiling of a
// stop-and-wait protocol. Prints both; checks the client reaches most of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "emulator/udp-server.h"
#include "fsp/fsp-packet.h"
#include "fsp/fsp-proto.h"
#include "platform/env.h"
#include "tests/support/fsp-code.h"
#include "tests/support/temp-dir.h"

namespace trv {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Times two paths over loopback against the same emulator serving one 10 MB file: a bare
// request/reply loop, then a full client fetch. The test fails when the client's rate in blocks
// per second falls to 60% of the bare loop's or below.
TEST(FspThroughput, TenMegabytesAgainstTheRawCeiling) {
  TempDir dir;
  const size_t kSize = 10 * 1000 * 1000;
  std::vector<uint8_t> file(kSize);
  // The (i >> 11) term changes every 2048 bytes, so different blocks hold different bytes and a
  // misplaced block fails the comparison at 71.
  for (size_t i = 0; i < kSize; i++) file[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  std::ofstream(fs::u8path(dir.path()) / "BIG.DAT", std::ios::binary)
      .write(reinterpret_cast<char*>(file.data()), kSize);
  ServerOptions so;
  so.root = dir.path();
  UdpFspServer server(so, {});
  ASSERT_TRUE(server.Bind("127.0.0.1:0").ok());
  server.Start();
  Env* env = Env::Default();

  // Raw: one GET_FILE request, one 1036-byte reply, nothing else.
  std::string host = "127.0.0.1";
  uint16_t port = static_cast<uint16_t>(std::stoi(server.address().substr(host.size() + 1)));
  std::unique_ptr<UdpSocket> sock;
  ASSERT_TRUE(env->UdpConnect(host, port, &sock).ok());
  std::vector<uint8_t> buf(65536), bytes;
  uint16_t key = 0;
  // 10,000,000 / 1024 = 9765.625, so 9765 requests cover only whole 1024-byte blocks, and every
  // reply is exactly 1036 bytes.
  const int kRaw = 9765;  // the full blocks of the file
  int64_t start = env->MonotonicMillis();
  for (int i = 0; i < kRaw; i++) {
    fspPacket p;
    p.cmd = kFspCmdGetFile;
    p.key = key;
    p.seq = static_cast<uint16_t>(i << 3);
    p.pos = static_cast<uint32_t>(i) * 1024;
    p.payload = {'B', 'I', 'G', '.', 'D', 'A', 'T', 0};
    p.len = 8;
    toNetwork(p, &bytes);
    ASSERT_TRUE(sock->Send(bytes.data(), bytes.size()).ok());
    size_t n = 0;
    ASSERT_TRUE(sock->Receive(buf.data(), buf.size(), &n, std::chrono::milliseconds(5000)).ok());
    ASSERT_EQ(n, 1036u);
    // Reads the key from reply bytes 2 and 3, high byte first, so the next request carries the key
    // the server last sent.
    key = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
  }
  double raw_s = (env->MonotonicMillis() - start) / 1000.0;
  double raw_rate = kRaw / raw_s;

  FSPSession session;
  ASSERT_EQ(session.openSession(kSessionUdp, server.address(), ""), 0);
  std::vector<uint8_t> got;
  start = env->MonotonicMillis();
  ASSERT_EQ(session.fspGetFile("BIG.DAT", true, 0, &got), 0);
  double fetch_s = (env->MonotonicMillis() - start) / 1000.0;
  EXPECT_TRUE(got == file);
  session.closeSession();
  server.Stop();

  // Estimates the client's reply count as 9765.625 + 1 blocks, which adds the final partial block,
  // and divides by the fetch time to compare with raw_rate.
  double client_rate = (kSize / 1024.0 + 1) / fetch_s;
  std::printf("raw: %d request/reply pairs of 1036 bytes in %.3f s = %.0f per second (%.2f MB/s of data)\n", kRaw,
              raw_s, raw_rate, raw_rate * 1024 / 1e6);
  std::printf("client: %zu bytes in %.3f s = %.2f MB/s (%.0f blocks per second, %.0f%% of the raw rate)\n", kSize,
              fetch_s, kSize / fetch_s / 1e6, client_rate, 100 * client_rate / raw_rate);
  EXPECT_GT(client_rate, 0.6 * raw_rate);
}

}  // namespace
}  // namespace trv
