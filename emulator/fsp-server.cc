#include "emulator/fsp-server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "fsp/fsp-packet.h"
#include "platform/env.h"

namespace trv {

namespace fs = std::filesystem;

namespace {

void PutBE32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<uint8_t>(v >> 24);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 16);
  (*out)[at + 2] = static_cast<uint8_t>(v >> 8);
  (*out)[at + 3] = static_cast<uint8_t>(v);
}

fs::path U8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string PathText(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The device path as a path under root; false for anything that could
// leave the root ("..", a drive, a back-slash).
bool ResolvePath(const std::string& root, const std::string& path, fs::path* out) {
  fs::path result = U8Path(root);
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find_first_of("\\:") != std::string::npos) return false;
    result /= U8Path(part);
  }
  *out = result;
  return true;
}

uint32_t Seconds32(fs::file_time_type t) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(secs, 0, 0xFFFFFFFF));
}

uint32_t FileTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  return Seconds32(t);
}

uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF)); }

// Appends listing entries in blocks of `block` bytes (see BuildDirListing).
class ListingWriter {
 public:
  explicit ListingWriter(size_t block) : block_(block) {}

  void Add(const DirItem& item) {
    size_t need = (9 + item.name.size() + 1 + 3) / 4 * 4;
    if (item.name.empty() || need > block_) return;
    // An entry must fit the block and leave the reader a whole header's room
    // check: fewer than 9 bytes left means "next block" to the reader.
    if (need > Room()) NextBlock();
    size_t at = out_.size();
    out_.resize(at + need, 0);
    PutBE32(&out_, at, item.time);
    PutBE32(&out_, at + 4, item.size);
    out_[at + 8] = item.type;
    std::copy(item.name.begin(), item.name.end(), out_.begin() + static_cast<std::ptrdiff_t>(at + 9));
  }

  std::vector<uint8_t> Finish() {
    if (Room() < 9 + 3) NextBlock();  // the end marker (padded to 12) in one block
    size_t at = out_.size();
    out_.resize(at + 12, 0);  // time 0, size 0, type 0
    return std::move(out_);
  }

 private:
  size_t Room() const { return block_ - out_.size() % block_; }
  void NextBlock() {
    size_t left = Room();
    if (left >= 9) {  // a skip marker; fewer bytes are skipped by the reader anyway
      size_t at = out_.size();
      out_.resize(at + left, 0);
      out_[at + 8] = 0x2A;
    } else {
      out_.resize(out_.size() + left, 0);
    }
  }

  size_t block_;
  std::vector<uint8_t> out_;
};

// Type, time and size of a path: type 0 when it doesn't exist.
DirItem Describe(const fs::path& p) {
  DirItem item;
  item.type = 0;
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return item;
  item.time = FileTime(p);
  if (fs::is_directory(st)) {
    item.type = 2;
  } else {
    item.type = 1;
    item.size = Clamp32(fs::file_size(p, ec));
  }
  return item;
}

// Type, time and size of an entry met while listing; type 0 when it is gone
// by now. The type comes with the listing where the system gives it, so a
// file costs two status calls and a directory one.
DirItem DescribeEntry(const fs::directory_entry& entry) {
  DirItem item;
  item.type = 0;
  std::error_code ec;
  bool dir = entry.is_directory(ec);
  if (ec) return item;
  auto t = fs::last_write_time(entry.path(), ec);
  if (ec) return item;
  item.time = Seconds32(t);
  item.type = dir ? 2 : 1;
  if (!dir) item.size = Clamp32(fs::file_size(entry.path(), ec));
  return item;
}

bool ByName(const DirItem& a, const DirItem& b) { return a.name < b.name; }

// A listing's bytes: "." and ".." (when asked for) with the directory's own
// time, then the entries found.
std::vector<uint8_t> ListingBytes(const fs::path& dir, const std::vector<DirItem>& found, bool dots, size_t block) {
  ListingWriter writer(block);
  if (dots) {
    DirItem self = Describe(dir);
    writer.Add(DirItem{".", self.time, self.size, self.type});
    writer.Add(DirItem{"..", self.time, self.size, self.type});
  }
  for (const DirItem& item : found) writer.Add(item);
  return writer.Finish();
}

// Listing blocks from the cache are trusted only once the directory's time
// is this much in the past: a file added within the file system's clock
// step of the last read would leave the time as it was.
constexpr auto kSettle = std::chrono::seconds(2);

}  // namespace

std::vector<uint8_t> BuildDirListing(const std::vector<DirItem>& items, size_t block) {
  ListingWriter writer(block);
  for (const DirItem& item : items) writer.Add(item);
  return writer.Finish();
}

std::vector<uint8_t> EncodeReply(uint8_t cmd, uint16_t key, uint16_t seq, uint32_t pos,
                                 const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(kFspHeaderSize + data.size(), 0);
  out[0] = cmd;
  out[2] = static_cast<uint8_t>(key >> 8);
  out[3] = static_cast<uint8_t>(key);
  out[4] = static_cast<uint8_t>(seq >> 8);
  out[5] = static_cast<uint8_t>(seq);
  out[6] = static_cast<uint8_t>(data.size() >> 8);
  out[7] = static_cast<uint8_t>(data.size());
  PutBE32(&out, 8, pos);
  std::copy(data.begin(), data.end(), out.begin() + kFspHeaderSize);
  out[1] = fspChecksum(out.data(), out.size(), false);
  return out;
}

bool ParseRequest(const uint8_t* b, size_t n, ServerRequest* request) {
  if (n < kFspHeaderSize || n > kFspMaxPacket) return false;
  if (b[1] != fspChecksum(b, n, true)) return false;
  size_t len = (static_cast<size_t>(b[6]) << 8) | b[7];
  if (len > n - kFspHeaderSize) return false;
  request->cmd = b[0];
  request->key = static_cast<uint16_t>((b[2] << 8) | b[3]);
  request->seq = static_cast<uint16_t>((b[4] << 8) | b[5]);
  request->pos = (static_cast<uint32_t>(b[8]) << 24) | (static_cast<uint32_t>(b[9]) << 16) |
                 (static_cast<uint32_t>(b[10]) << 8) | b[11];
  request->data.assign(b + kFspHeaderSize, b + kFspHeaderSize + len);
  return true;
}

FspServer::FspServer(ServerOptions options) : options_(std::move(options)), rng_(options_.seed) {
  options_.dir_block = std::clamp<size_t>(options_.dir_block / 4 * 4, 16, kFspMaxData);
  options_.file_block = std::clamp<size_t>(options_.file_block, 1, kFspMaxData);
}

FspServer::~FspServer() = default;

uint16_t FspServer::NextKey() {
  uint16_t key = 0;
  while (key == 0) key = static_cast<uint16_t>(rng_());
  return key;
}

std::vector<uint8_t> FspServer::Handle(const uint8_t* bytes, size_t n, const std::string& client) {
  ServerRequest request;
  if (!ParseRequest(bytes, n, &request)) return {};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client);
  // Key 0 starts a client afresh, unless it is a retransmission of the
  // request just handled (the first request of a session, sent again).
  bool known = it != clients_.end();
  bool retransmission = known && request.seq == it->second.last_seq;
  bool fresh = !known || (request.key == 0 && !retransmission);
  Client& state = clients_[client];
  state.last_seq = request.seq;
  std::string error;
  std::vector<uint8_t> data;
  if (fresh) {
    state.prev_key = request.key;
    state.key = NextKey();
  } else if (request.key == state.key) {
    state.prev_key = state.key;
    state.key = NextKey();
  } else if (request.key != state.prev_key && !(retransmission && request.key == 0)) {
    error = "Bad key";
  }
  if (error.empty()) data = Dispatch(request, &error);
  uint16_t key = state.key;
  if (request.cmd == kFspCmdBye && error.empty()) clients_.erase(client);
  if (!error.empty()) {
    std::vector<uint8_t> text(error.begin(), error.end());
    text.push_back(0);
    return EncodeReply(kFspCmdError, key, request.seq, request.pos, text);
  }
  return EncodeReply(request.cmd, key, request.seq, request.pos, data);
}

std::vector<uint8_t> FspServer::Dispatch(const ServerRequest& request, std::string* error) {
  if (request.cmd == kFspCmdBye) return {};
  std::string text(request.data.begin(), std::find(request.data.begin(), request.data.end(), 0));
  std::string path = text;
  std::string password;
  size_t lf = text.find('\n');
  if (lf != std::string::npos) {
    path = text.substr(0, lf);
    password = text.substr(lf + 1);
  }
  if (!options_.password.empty() && password != options_.password) {
    *error = "Permission denied";
    return {};
  }
  switch (request.cmd) {
    case kFspCmdGetDir:
      return GetDir(path, request.pos, error);
    case kFspCmdGetFile:
      return GetFile(path, request.pos, error);
    case kFspCmdStat:
      return Stat(path);
    default:
      *error = "Unknown command";
      return {};
  }
}

std::vector<uint8_t> FspServer::GetDir(const std::string& path, uint32_t pos, std::string* error) {
  const std::vector<uint8_t>* listing = nullptr;
  if (options_.cache_listings) {
    listing = CachedListing(path, pos);
    if (listing == nullptr) {
      *error = "No such directory";
      return {};
    }
  } else {
    fs::path dir;
    std::error_code ec;
    if (!ResolvePath(options_.root, path, &dir) || !fs::is_directory(dir, ec)) {
      *error = "No such directory";
      return {};
    }
    if (pos == 0 || listing_path_ != path) {
      std::vector<DirItem> found;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        DirItem item = DescribeEntry(*it);
        item.name = PathText(it->path().filename());
        if (item.type != 0) found.push_back(std::move(item));
      }
      std::sort(found.begin(), found.end(), ByName);
      listing_ = ListingBytes(dir, found, options_.list_dots, options_.dir_block);
      listing_path_ = path;
    }
    listing = &listing_;
  }
  if (pos >= listing->size()) return {};
  size_t n = std::min(options_.dir_block, listing->size() - pos);
  return std::vector<uint8_t>(listing->begin() + pos, listing->begin() + pos + n);
}

// The kept listing of a directory, read again from position 0 when the
// directory's time changed (or was too recent to trust): the names are
// listed afresh and only names not seen before are looked at. Null when the
// path is no directory.
const std::vector<uint8_t>* FspServer::CachedListing(const std::string& path, uint32_t pos) {
  auto it = dirs_.find(path);
  if (pos != 0 && it != dirs_.end()) return &it->second.listing;
  fs::path dir;
  std::error_code ec;
  if (!ResolvePath(options_.root, path, &dir) || !fs::is_directory(dir, ec)) {
    if (it != dirs_.end()) dirs_.erase(it);
    return nullptr;
  }
  fs::file_time_type mtime = fs::last_write_time(dir, ec);
  if (ec) return nullptr;
  int64_t stamp = mtime.time_since_epoch().count();
  if (it != dirs_.end() && it->second.settled && it->second.mtime == stamp) return &it->second.listing;
  CachedDir& cached = dirs_[path];
  // The names in order, then a walk along them and the kept entries
  // together: known names keep their entries, new ones are looked at.
  std::vector<std::string> names;
  names.reserve(cached.items.size() + 16);
  for (fs::directory_iterator di(dir, ec), end; !ec && di != end; di.increment(ec)) {
    names.push_back(PathText(di->path().filename()));
  }
  std::sort(names.begin(), names.end());
  std::vector<DirItem> found;
  found.reserve(names.size());
  auto known = cached.items.begin();
  for (std::string& name : names) {
    while (known != cached.items.end() && known->name < name) ++known;
    if (known != cached.items.end() && known->name == name) {
      found.push_back(std::move(*known));
      continue;
    }
    DirItem item = DescribeEntry(fs::directory_entry(dir / U8Path(name), ec));
    item.name = std::move(name);
    if (item.type != 0) found.push_back(std::move(item));
  }
  cached.items = std::move(found);
  cached.listing = ListingBytes(dir, cached.items, options_.list_dots, options_.dir_block);
  cached.mtime = stamp;
  cached.settled = fs::file_time_type::clock::now() - mtime > kSettle;
  return &cached.listing;
}

void FspServer::ReadAllListings() {
  if (!options_.cache_listings) return;
  std::lock_guard<std::mutex> lock(mu_);
  fs::path root = U8Path(options_.root);
  std::error_code ec;
  // Kept under the paths a client asks for: "EJ0", "EJ0/DOC".
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::u8string rel = it->path().lexically_relative(root).generic_u8string();
    CachedListing(std::string(rel.begin(), rel.end()), 0);
  }
}

std::vector<uint8_t> FspServer::GetFile(const std::string& path, uint32_t pos, std::string* error) {
  fs::path file;
  std::error_code ec;
  if (!ResolvePath(options_.root, path, &file) || !fs::is_regular_file(file, ec)) {
    *error = "No such file";
    return {};
  }
  if (!open_file_ || open_path_ != path) {
    open_file_.reset();
    if (!Env::Default()->OpenFile(PathText(file), OpenMode::kRead, &open_file_).ok()) {
      *error = "Can't open file";
      return {};
    }
    open_path_ = path;
  }
  std::vector<uint8_t> data(options_.file_block);
  size_t got = 0;
  if (!open_file_->ReadAt(pos, data.data(), data.size(), &got).ok()) {
    open_file_.reset();
    *error = "Read error";
    return {};
  }
  data.resize(got);
  return data;
}

std::vector<uint8_t> FspServer::Stat(const std::string& path) {
  std::vector<uint8_t> data(9, 0);
  fs::path p;
  if (!ResolvePath(options_.root, path, &p)) return data;
  DirItem item = Describe(p);
  PutBE32(&data, 0, item.time);
  PutBE32(&data, 4, item.size);
  data[8] = item.type;
  return data;
}

}  // namespace trv
