// The device emulator's FSP v2 server: a folder served as a fiscal device.
//
// FspServer turns one request packet's bytes into the reply's bytes, so the
// UDP serving loop (udp-server.h) and in-process stand-ins for the device
// libraries can both use it. Listings use the FSP directory block format:
// each entry is time, size (both big-endian 32-bit), type (1 file, 2
// directory), the name and its zero byte, padded to a multiple of 4; an
// entry never crosses a block, a skip marker (type 0x2A) ends a block early
// when at least 9 bytes of it are left, and an end marker (type 0) ends the
// listing. Times and sizes come from the files themselves.
//
// Keys: each accepted request gets a reply with a fresh key, which the
// client must echo in its next request; a retransmission may still carry
// the previous key. Key 0 starts a client afresh. Any other key is answered
// with an error reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace trv {

class File;

struct ServerOptions {
  std::string root;          // the folder served as the device's FSP root
  std::string password;      // non-empty: every path must carry "\n" + password
  size_t dir_block = 1024;   // bytes of one GET_DIR reply: a multiple of 4, 16..1024
  size_t file_block = 1024;  // bytes of one GET_FILE reply: 1..1024
  bool list_dots = true;     // "." and ".." head every listing, as on a device
  // Keep each directory's listing and reuse it while the directory's
  // modification time stays the same: a file rewritten in place (the
  // directory untouched) keeps its old time and size in listings. Without
  // it every listing from position 0 reads the directory afresh.
  bool cache_listings = false;
  uint64_t seed = 1;  // the keys handed out
};

// One entry of a served listing.
struct DirItem {
  std::string name;
  uint32_t time = 0;
  uint32_t size = 0;
  uint8_t type = 1;
};

// The listing bytes of items in blocks of `block` bytes (a multiple of 4,
// at least 16). Items whose entry can't fit one block are left out.
std::vector<uint8_t> BuildDirListing(const std::vector<DirItem>& items, size_t block);

// A reply packet's bytes with the server-to-client checksum.
std::vector<uint8_t> EncodeReply(uint8_t cmd, uint16_t key, uint16_t seq, uint32_t pos,
                                 const std::vector<uint8_t>& data);

// A request's header and data, as the server reads it.
struct ServerRequest {
  uint8_t cmd = 0;
  uint16_t key = 0;
  uint16_t seq = 0;
  uint32_t pos = 0;
  std::vector<uint8_t> data;  // the len data bytes
};

// Parses a request (client-to-server checksum). False for a bad size or sum.
bool ParseRequest(const uint8_t* bytes, size_t n, ServerRequest* request);

class FspServer {
 public:
  explicit FspServer(ServerOptions options);
  ~FspServer();

  // The reply to one request from `client` (its address, or any name for
  // packets that arrive another way). Empty when the request is dropped (bad
  // size or checksum), as a real server does. Safe from several threads.
  std::vector<uint8_t> Handle(const uint8_t* bytes, size_t n, const std::string& client = "");
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& request, const std::string& client = "") {
    return Handle(request.data(), request.size(), client);
  }

  const ServerOptions& options() const { return options_; }

  // With cache_listings: reads the listing of every directory under the
  // root now, so that the first requests for a large directory are
  // answered at once rather than after its whole first read.
  void ReadAllListings();

 private:
  struct Client {
    uint16_t key = 0;
    uint16_t prev_key = 0;
    uint16_t last_seq = 0;  // sequence number of the last request handled
  };

  std::vector<uint8_t> Dispatch(const ServerRequest& request, std::string* error);
  // A directory's listing as kept by cache_listings.
  struct CachedDir {
    int64_t mtime = 0;           // the directory's, when it was read
    bool settled = false;        // that time was old enough to trust
    std::vector<DirItem> items;  // sorted by name, without "." and ".."
    std::vector<uint8_t> listing;
  };

  std::vector<uint8_t> GetDir(const std::string& path, uint32_t pos, std::string* error);
  const std::vector<uint8_t>* CachedListing(const std::string& dir, uint32_t pos);
  std::vector<uint8_t> GetFile(const std::string& path, uint32_t pos, std::string* error);
  std::vector<uint8_t> Stat(const std::string& path);
  uint16_t NextKey();

  ServerOptions options_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<std::string, Client> clients_;
  // The listing last built (rebuilt at position 0) and the file last read.
  std::string listing_path_;
  std::vector<uint8_t> listing_;
  std::string open_path_;
  std::unique_ptr<File> open_file_;
  std::map<std::string, CachedDir> dirs_;  // by resolved path, with cache_listings
};

}  // namespace trv
