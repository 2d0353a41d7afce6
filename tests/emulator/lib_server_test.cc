// The emulator's side for the library stand-ins: the wire format, and the
// answers to "svc" and 3990 requests in chunks.
#include <gtest/gtest.h>

#include <random>

#include "devlib/hex-text.h"
#include "emulator/lib-server.h"
#include "emulator/sample-device.h"
#include "fsp/fsp-packet.h"
#include "tests/support/fsp-code.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

// Encodes a message whose values include a string with an embedded zero byte, then decodes from
// byte 4 onward, past the 4-byte frame prefix.
TEST(LibWire, RoundTripAndAnyBytes) {
  WireMessage m;
  m.kind = 'R';
  m.id = 77;
  m.by_code = true;
  m.code = 3990;
  m.values = {{'B', "", "", 3}, {'S', "", std::string("a\0b", 3), 0}, {'P', "da", "00ff", 0}};
  std::vector<uint8_t> frame = EncodeWire(m);
  ASSERT_GE(frame.size(), 4u);
  WireMessage back;
  // The decoded message must match the original in kind, id, code flag, code, value count, the
  // embedded zero byte and the value name.
  ASSERT_TRUE(DecodeWireBody(frame.data() + 4, frame.size() - 4, &back));
  EXPECT_EQ(back.kind, 'R');
  EXPECT_EQ(back.id, 77u);
  EXPECT_TRUE(back.by_code);
  EXPECT_EQ(back.code, 3990);
  ASSERT_EQ(back.values.size(), 3u);
  EXPECT_EQ(back.values[1].text, std::string("a\0b", 3));
  EXPECT_EQ(back.values[2].name, "da");
  // Every cut of the body is rejected; random bytes never crash.
  for (size_t n = 0; n + 4 < frame.size(); ++n) EXPECT_FALSE(DecodeWireBody(frame.data() + 4, n, &back)) << n;
  // A fixed seed keeps the random junk the same on every run, so a crash can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(rng() % 64);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (junk.size() > 13) junk[13] = static_cast<uint8_t>(rng() % 4);  // small counts now and then
    DecodeWireBody(junk.data(), junk.size(), &back);
  }
}

// Each test gets a temporary directory holding a six-document sample device, and options_ points
// the server's root at it.
class LibServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SampleDeviceOptions o;
    o.root = dir_.path();
    o.documents = 6;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
    options_.root = dir_.path();
  }
  // A GET_DIR request of EJ0 at position 0, as hex.
  static std::string DirRequest() {
    fspPacket p;
    p.cmd = kFspCmdGetDir;
    p.payload = {'E', 'J', '0', 0};
    p.len = 4;
    p.valid = true;
    std::vector<uint8_t> bytes;
    toNetwork(p, &bytes);
    return HexEncode(bytes);
  }
  // Builds a request by name: "svc" with text values id, fl and da, where da holds the hex packet.
  // Coded builds the same request by code 3990, with two byte values and a string.
  static WireMessage Svc(const std::string& fl, const std::string& da) {
    WireMessage m;
    m.name = "svc";
    m.values = {{'P', "id", "1", 0}, {'P', "fl", fl, 0}, {'P', "da", da, 0}};
    return m;
  }
  static WireMessage Coded(uint8_t fl, const std::string& da) {
    WireMessage m;
    m.by_code = true;
    m.code = 3990;
    m.values = {{'B', "", "", 1}, {'B', "", "", fl}, {'S', "", da, 0}};
    return m;
  }

  testing::TempDir dir_;
  ServerOptions options_;
};

TEST_F(LibServer, RepliesInChunksWithTheLastFlag) {
  // Chunk sizes that are smaller than, close to and larger than kMaxChunkBytes. The expected step
  // count at 205 uses min(chunk, kMaxChunkBytes).
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{511}, size_t{5000}}) {
    LibServerOptions o;
    o.chunk_bytes = chunk;
    LibFspServer server(options_, o);
    FspServer reference(options_);
    std::vector<uint8_t> request;
    ASSERT_TRUE(HexDecode(DirRequest(), &request));
    // The plain FspServer's whole reply to the same packet is the reference. The chunks must add
    // up to exactly this.
    std::vector<uint8_t> want = reference.Handle(request, "library");
    ASSERT_GT(want.size(), 12u);
    for (bool coded : {false, true}) {
      LibFspServer::Session session;
      WireMessage out;
      std::vector<uint8_t> got;
      size_t steps = 0;
      // The first request sends flags 3 and the packet. Each later poll sends flags 0 and no data,
      // until a reply sets bit 2 to mark the last chunk.
      for (bool first = true;; first = false) {
        WireMessage in =
            coded ? Coded(first ? 3 : 0, first ? DirRequest() : "") : Svc(first ? "3" : "0", first ? DirRequest() : "");
        ASSERT_TRUE(server.Answer(in, &session, &out));
        ASSERT_EQ(out.status, 0u);
        ASSERT_EQ(out.values.size(), 3u);
        const std::string& da = out.values[2].text;
        uint32_t flags = coded ? out.values[1].byte : std::stoul(out.values[1].text);
        EXPECT_EQ(out.values[1].type, coded ? 'B' : 'P');
        if (!coded) {
          EXPECT_EQ(out.values[2].name, "da");
        }
        EXPECT_LE(da.size(), 2 * kMaxChunkBytes);  // fits a 1024-byte buffer
        // The loop only ends with got equal to want, so each HexDecode into got has to add to the
        // bytes already there.
        ASSERT_TRUE(HexDecode(da, &got));
        ++steps;
        if (flags & 2) break;
        EXPECT_EQ(flags, 0u);
        // A cap on the loop, so a server that never sets the last flag fails the test instead of
        // hanging.
        ASSERT_LT(steps, 5000u);
      }
      EXPECT_EQ(got, want) << "chunk " << chunk;
      size_t per = std::min(chunk, kMaxChunkBytes);
      // Rounds up: for a 1000-byte reply with chunk 511, per is 511 and (1000 + 510) / 511 = 2
      // steps.
      EXPECT_EQ(steps, (want.size() + per - 1) / per);
      // A poll after the end gets an empty last chunk.
      ASSERT_TRUE(server.Answer(coded ? Coded(0, "") : Svc("0", ""), &session, &out));
      // The session still exists after the last chunk, and a further poll gets a reply with empty
      // data.
      EXPECT_EQ(out.values[2].text, "");
    }
  }
}

// Runs one session through a refused open, a scripted failure at request index 1, silence at index
// 2, an unknown request name and a bad hex packet.
TEST_F(LibServer, OpenRefusalFailuresSilenceAndUnknownRequests) {
  LibServerOptions o;
  o.refuse_open = 0x10010;
  o.fail.at = 1;
  o.fail_status = 7;
  o.silent.at = 2;
  LibFspServer server(options_, o);
  LibFspServer::Session session;
  WireMessage open, out;
  open.kind = 'O';
  ASSERT_TRUE(server.Answer(open, &session, &out));
  EXPECT_EQ(out.kind, 'o');
  // The refuse_open value comes back as the status of the open reply, whose kind is 'o'.
  EXPECT_EQ(out.status, 0x10010u);
  ASSERT_TRUE(server.Answer(Svc("3", DirRequest()), &session, &out));  // request 0
  EXPECT_EQ(out.status, 0u);
  ASSERT_TRUE(server.Answer(Svc("3", DirRequest()), &session, &out));  // request 1
  EXPECT_EQ(out.status, 7u);
  EXPECT_TRUE(out.values.empty());
  // On a silent request Answer returns false, meaning no reply is sent.
  EXPECT_FALSE(server.Answer(Svc("3", DirRequest()), &session, &out));  // request 2: silent
  WireMessage other = Svc("3", DirRequest());
  other.name = "prn";
  ASSERT_TRUE(server.Answer(other, &session, &out));
  EXPECT_EQ(out.status, kEmuUnknownRequest);
  // A packet that is not hexadecimal gets an empty last chunk.
  ASSERT_TRUE(server.Answer(Svc("3", "xyz"), &session, &out));
  EXPECT_EQ(out.status, 0u);
  EXPECT_EQ(out.values[1].text, "2");
  EXPECT_EQ(out.values[2].text, "");
  // The count is 5: the three svc requests, "prn" and the bad packet. The open message is not
  // counted.
  EXPECT_EQ(server.requests(), 5);
}

}  // namespace
}  // namespace trv
