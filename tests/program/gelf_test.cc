// The Graylog hook against a real UDP listener on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "program/gelf-hook.h"
#include "tests/support/gelf-receive.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::Gunzip;
using testing::Received;
using testing::ReceiveMessage;

// Binds UDP on loopback port 0 so the system picks a free port, and points the hook at it. The
// logger's own output is discarded and every level let through, so only the hook decides what is
// sent. TearDown clears the hooks and restores output and level for later tests.
class GelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &server_).ok());
    Logger::Get().SetOutputForTest([](const std::string&) {});
    Logger::Get().SetLevel(Level::kTrace);
    InstallGelfHook(server_->LocalAddress(), "trelvo", "journfetch");
  }
  void TearDown() override {
    Logger::Get().ClearHooksForTest();
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().SetLevel(Level::kInfo);
  }
  std::unique_ptr<UdpSocket> server_;
};

// The text has leading spaces, a second line and a trailing space. short_message keeps the first
// line trimmed, and full_message keeps the whole text trimmed at both ends. The extra fields
// follow the standard keys, sorted by name and prefixed with an underscore, and _trelvo comes
// last.
TEST_F(GelfTest, ShortMessageIsOneDatagramWithTheFieldsInOrder) {
  LogWarning("  Zapis do archiwum <nie> powiódł się\n  druga linia ",
             {{"filename", "7/EJ0/DOC/1.XML"}, {"code", 12}, {"archive", "a.zip"}});
  Received r = ReceiveMessage(server_.get());
  ASSERT_EQ(r.datagrams, 1u);
  std::string json = Gunzip(r.compressed);
  ASSERT_FALSE(json.empty());
  // Key order as sent.
  std::vector<std::string> keys = {
      "\"version\"", "\"host\"", "\"short_message\"", "\"full_message\"", "\"timestamp\"", "\"level\"",  "\"facility\"",
      "\"file\"",    "\"line\"", "\"_archive\"",      "\"_code\"",        "\"_filename\"", "\"_trelvo\""};
  // Each key is searched from where the previous one was found, so a key sent earlier than
  // expected is missed and the assertion fails.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t f = json.find(k + ":", at);
    ASSERT_NE(f, std::string::npos) << k << " in " << json;
    at = f;
  }
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["version"], "1.1");
  EXPECT_EQ(j["host"], Env::Default()->HostName());
  EXPECT_EQ(j["short_message"], "Zapis do archiwum <nie> powiódł się");
  EXPECT_EQ(j["full_message"], "Zapis do archiwum <nie> powiódł się\n  druga linia");
  EXPECT_EQ(j["level"], 4);
  EXPECT_EQ(j["facility"], "");
  EXPECT_EQ(j["line"], 0);
  EXPECT_EQ(j["_code"], 12);
  EXPECT_TRUE(j["_code"].is_number_integer());
  EXPECT_EQ(j["_trelvo"], "journfetch");
  EXPECT_NE(json.find("\\u003cnie\\u003e"), std::string::npos);
  double now = static_cast<double>(Env::Default()->NowUnixNanos()) / 1e9;
  EXPECT_NEAR(j["timestamp"].get<double>(), now, 5.0);
}

// ReceiveMessage takes the first message to arrive, so receiving "info" first shows LogTrace sent
// nothing; a one-line message leaves full_message empty.
TEST_F(GelfTest, LevelsAndTraceNeverSent) {
  LogTrace("ukryty");
  LogInfo("info");
  Received r = ReceiveMessage(server_.get());
  auto j = nlohmann::json::parse(Gunzip(r.compressed));
  EXPECT_EQ(j["short_message"], "info");
  EXPECT_EQ(j["level"], 6);
  EXPECT_EQ(j["full_message"], "");
  LogDebug("d");
  j = nlohmann::json::parse(Gunzip(ReceiveMessage(server_.get()).compressed));
  EXPECT_EQ(j["level"], 7);
  LogError("e");
  j = nlohmann::json::parse(Gunzip(ReceiveMessage(server_.get()).compressed));
  EXPECT_EQ(j["level"], 3);
}

// Text that gzip cannot shrink much.
std::string Noise(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step. The high bits pick one of 26 letters, and bit 24 adds 32 to make
    // it lower-case, so every character is A–Z or a–z.
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>('A' + (seed >> 16) % 52 % 26 + ((seed >> 24) & 1) * 32));
  }
  return s;
}

TEST_F(GelfTest, LongMessagesAreChunked) {
  std::string noise = Noise(6000, 7);
  LogInfo("długi", {{"dane", noise}});
  Received r = ReceiveMessage(server_.get());
  ASSERT_GT(r.compressed.size(), 1420u);
  // Each chunk carries up to 1408 bytes, and the count is size/1408 + 1: 3000 compressed bytes
  // give 2 + 1 = 3 datagrams.
  EXPECT_EQ(r.datagrams, r.compressed.size() / 1408 + 1);
  auto j = nlohmann::json::parse(Gunzip(r.compressed));
  EXPECT_EQ(j["_dane"], noise);
}

TEST_F(GelfTest, ExactMultipleOf1408EndsWithAnEmptyChunk) {
  // Grow the message until its compressed size is an exact multiple of 1408.
  for (size_t len = 2500; len < 6000; ++len) {
    std::string noise = Noise(len, 11);
    LogInfo("x", {{"dane", noise}});
    Received r = ReceiveMessage(server_.get());
    ASSERT_FALSE(r.compressed.empty());
    if (r.compressed.size() % 1408 != 0) continue;
    // For exactly 2 × 1408 = 2816 bytes, the rule gives 3 datagrams, the third with no payload.
    EXPECT_EQ(r.datagrams, r.compressed.size() / 1408 + 1);
    EXPECT_EQ(r.last_chunk_size, 0u);
    EXPECT_EQ(nlohmann::json::parse(Gunzip(r.compressed))["_dane"], noise);
    return;
  }
  FAIL() << "no message size hit a multiple of 1408";
}

// Up to 1420 bytes go out as a single datagram. Beyond that, each chunk is a 12-byte header plus
// up to 1408 bytes, with header bytes 10 and 11 holding the sequence number and the chunk count.
// 1408 × 255 − 1 bytes fit in 255 chunks, while 1408 × 255 would need 256, so nothing is returned
// and too_many is set.
TEST(GelfDatagrams, ChunkCountsAndLimit) {
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bool too_many = false;
  EXPECT_EQ(GelfDatagrams(std::string(1420, 'a'), id, &too_many).size(), 1u);
  auto g = GelfDatagrams(std::string(1421, 'a'), id, &too_many);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].size(), 12u + 1408u);
  EXPECT_EQ(g[1].size(), 12u + 13u);
  EXPECT_EQ(static_cast<uint8_t>(g[1][10]), 1);
  EXPECT_EQ(static_cast<uint8_t>(g[1][11]), 2);
  g = GelfDatagrams(std::string(1408 * 2, 'a'), id, &too_many);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].size(), 12u);
  EXPECT_EQ(GelfDatagrams(std::string(1408 * 255 - 1, 'a'), id, &too_many).size(), 255u);
  EXPECT_FALSE(too_many);
  EXPECT_TRUE(GelfDatagrams(std::string(1408 * 255, 'a'), id, &too_many).empty());
  EXPECT_TRUE(too_many);
}

// Without a port, installing the hook logs one error line, and each later entry that reaches the
// hook prints to the captured standard output. The trace entry reaches neither, which leaves three
// log lines. There is no fixture here, so hooks and output are reset by hand.
TEST(GelfHook, AddressWithoutPortCannotCreateTheLogger) {
  testing::CaptureEnv env;
  ScopedDefaultEnv use_env(&env);
  std::vector<std::string> lines;
  Logger::Get().SetOutputForTest([&](const std::string& l) { lines.push_back(l); });
  InstallGelfHook("localhost", "trelvo", "journfetch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"Can't create Gelf logger\" error="), std::string::npos) << lines[0];
  // Every later entry that reaches the hook says so on standard output.
  LogWarning("pierwszy");
  LogTrace("nie dociera");
  LogError("drugi");
  EXPECT_EQ(env.out(), "Can't connect to Graylog\nCan't connect to Graylog\n");
  EXPECT_EQ(lines.size(), 3u);
  Logger::Get().ClearHooksForTest();
  Logger::Get().SetOutputForTest(nullptr);
}

}  // namespace
}  // namespace trv
