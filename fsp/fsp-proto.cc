#include "fsp/fsp-proto.h"

#include <algorithm>
#include <cstring>

#include "common/logger.h"
#include "fsp/fsp-status.h"
#include "fsp/fsp-udp.h"

namespace trv {

namespace {

constexpr size_t kMaxRequestPath = 1023;        // path (with password) plus its zero byte fit 1024
constexpr uint64_t kMaxPosition = 0xFFFFFFFFu;  // FSP positions are 32-bit

uint32_t BE32At(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Byte i of a reply's data, zero when the reply doesn't hold it.
uint8_t DataByte(const fspPacket& reply, size_t i) {
  return i < reply.len && i < reply.payload.size() ? reply.payload[i] : 0;
}

uint32_t DataBE32(const fspPacket& reply, size_t i) {
  uint8_t b[4] = {DataByte(reply, i), DataByte(reply, i + 1), DataByte(reply, i + 2), DataByte(reply, i + 3)};
  return BE32At(b);
}

}  // namespace

FSPTransportFactory DefaultTransportFactory() {
  return [](int64_t type) -> std::unique_ptr<FSPConnection> {
    if (type == kSessionUdp) return std::make_unique<FSPConnectionUDP>();
    return nullptr;
  };
}

FSPSession::FSPSession(FSPTransportFactory factory) : factory_(std::move(factory)) {}

FSPSession::~FSPSession() {
  if (connection_) connection_->closeSession();
}

void FSPSession::setDebug(int level, const std::string& path) {
  debug_level_ = level;
  debug_path_ = path;
}

FspStatus FSPSession::openSession(int64_t type, const std::string& params, const std::string& password) {
  if (type != kSessionPrinterLib && type != kSessionUdp && type != kSessionCashRegisterLib) {
    return kFspUnknownType;
  }
  if (connection_) {
    connection_->closeSession();
    connection_.reset();
  }
  std::unique_ptr<FSPConnection> conn = factory_ ? factory_(type) : nullptr;
  if (!conn) return kFspNoTransport;
  conn->setDebug(debug_level_, debug_path_);
  FspStatus status = conn->openSession(params, password);
  if (status != kFspOk) {
    conn->closeSession();
    return status;
  }
  connection_ = std::move(conn);
  password_ = password;
  return kFspOk;
}

void FSPSession::closeSession() {
  if (!connection_) return;
  bye();
  connection_->closeSession();
  connection_.reset();
}

FspStatus FSPSession::requestFor(uint8_t cmd, const std::string& path, uint32_t pos, fspPacket* request) const {
  std::string text = path;
  if (!password_.empty()) text += "\n" + password_;
  if (text.size() > kMaxRequestPath) return kFspTooLong;
  request->cmd = cmd;
  request->payload.assign(text.begin(), text.end());
  request->payload.push_back(0);
  request->len = static_cast<uint16_t>(request->payload.size());
  request->xlen = 0;
  request->pos = pos;
  request->valid = true;
  return kFspOk;
}

FspStatus FSPSession::run(fspPacket* reply, const fspPacket& request) {
  if (!connection_) return kFspNoTransport;
  return connection_->transaction(reply, request);
}

FspStatus FSPSession::bye() {
  fspPacket request;
  request.cmd = kFspCmdBye;
  request.valid = true;
  fspPacket reply;
  FspStatus status = run(&reply, request);
  if (status != kFspOk) return status;
  return reply.cmd == kFspCmdError ? kFspErrorReply : kFspOk;
}

FspStatus FSPSession::simpleCommand(const std::string& path, uint8_t cmd, fspPacket* reply) {
  fspPacket request;
  FspStatus status = requestFor(cmd, path, 0, &request);
  if (status == kFspOk) status = run(reply, request);
  if (status != kFspOk) return status;
  return reply->cmd == kFspCmdError ? kFspErrorReply : kFspOk;
}

FspStatus FSPSession::fspStat(const std::string& path, FSPEntry* entry) {
  *entry = FSPEntry();
  fspPacket reply;
  FspStatus status = simpleCommand(path, kFspCmdStat, &reply);
  if (status != kFspOk) return status;
  uint8_t type = DataByte(reply, 8);
  if (type == 0) return kFspNotFound;
  entry->modtime = DataBE32(reply, 0);
  entry->size = DataBE32(reply, 4);
  entry->filename = path;
  entry->filetype = type == 2 ? 2 : 1;
  return kFspOk;
}

FspStatus FSPSession::fspGetFile(const std::string& path, bool listed, uint32_t start, std::vector<uint8_t>* data) {
  data->clear();
  if (!listed) {
    FSPEntry entry;
    FspStatus status = fspStat(path, &entry);
    if (status != kFspOk) return status;
  }
  fspPacket request;
  FspStatus status = requestFor(kFspCmdGetFile, path, start, &request);
  if (status != kFspOk) return status;
  int allowance = 3;
  size_t first_len = 0;
  std::vector<uint8_t> collected;
  for (;;) {
    fspPacket reply;
    status = run(&reply, request);
    if (status != kFspOk) return status;
    if (reply.cmd == kFspCmdError) {
      LogTrace("Otrzymano odpowiedź o błędzie");
      if (--allowance == 0) break;
      continue;
    }
    if (reply.len == 0) {
      *data = std::move(collected);
      return kFspOk;
    }
    if (Logger::Get().Enabled(Level::kTrace)) {
      LogTrace(Format("Odebrano: %u bajtów, offset %u", static_cast<unsigned>(reply.len),
                      static_cast<unsigned>(request.pos)));
    }
    // A device that keeps sending would wrap the 32-bit position.
    if (static_cast<uint64_t>(request.pos) + reply.len > kMaxPosition) return kFspFileFailed;
    collected.insert(collected.end(), reply.payload.begin(), reply.payload.begin() + reply.len);
    if (first_len == 0) first_len = reply.len;
    if (listed && reply.len != first_len) {
      *data = std::move(collected);
      return kFspOk;
    }
    request.pos += reply.len;
  }
  // The third error reply: keep what came when the file is known to exist.
  if (listed && request.pos != 0) {
    *data = std::move(collected);
    return kFspOk;
  }
  return kFspFileFailed;
}

// Reads GET_DIR bytes block by block and hands out each entry as soon as
// the bytes before it have come, with the very results ParseDirBlocks has for
// the bytes whole: each step looks only at bytes that are there already and
// waits for more where the whole listing could still differ.
class DirBlockReader {
 public:
  explicit DirBlockReader(const FSPDirVisitor* visit) : visit_(visit) {}

  // The length of the first block, which sets the positions of the rest.
  void SetBlock(size_t block) { block_ = block; }
  size_t block() const { return block_; }
  bool empty() const { return total_ == 0; }

  // Appends bytes of the listing and visits the entries they complete.
  void Add(const uint8_t* data, size_t n) {
    if (block_ == 0 || n == 0) return;
    total_ += n;
    if (done_) return;
    // Only the bytes from the parse position on are kept.
    if (base_ < off_) {
      size_t drop = std::min(off_ - base_, buf_.size());
      if (drop > 0 && drop >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += drop;
      }
    }
    buf_.insert(buf_.end(), data, data + n);
    Parse(false);
  }
  // Pads the bytes with zeros to a multiple of four, as each block is.
  void Pad() {
    static const uint8_t kZeros[3] = {0, 0, 0};
    Add(kZeros, (total_ + 3) / 4 * 4 - total_);
  }
  // Ends the listing: 0, or 13 for a name without its zero byte or an empty one.
  FspStatus Finish() {
    if (block_ != 0) Parse(true);
    return status_;
  }

 private:
  uint8_t At(size_t pos) const { return buf_[pos - base_]; }
  uint32_t BE32(size_t pos) const {
    const uint8_t* p = &buf_[pos - base_];
    return BE32At(p);
  }

  void Parse(bool last) {
    while (!done_) {
      if (off_ >= total_) {
        done_ = last;
        return;
      }
      uint8_t type = 0x2A;
      if (block_ - off_ % block_ > 8) {
        if (off_ + 8 >= total_) {
          done_ = last;
          return;
        }
        type = At(off_ + 8);
      }
      if (type == 0) {
        done_ = true;
        return;
      }
      if (type == 0x2A) {
        off_ = (off_ / block_ + 1) * block_;
        scan_ = 0;
        continue;
      }
      size_t name = off_ + 9;
      size_t from = std::max(name, scan_);
      size_t zero = total_;
      if (from < total_) {
        const uint8_t* b = &buf_[from - base_];
        const void* z = std::memchr(b, 0, total_ - from);
        if (z != nullptr) zero = from + static_cast<size_t>(static_cast<const uint8_t*>(z) - b);
      }
      if (zero == total_) {
        // The name goes on in bytes still to come.
        scan_ = total_;
        if (last) Fail();
        return;
      }
      if (zero == name) {
        Fail();
        return;
      }
      FSPEntryView e;
      e.modtime = BE32(off_);
      e.size = BE32(off_ + 4);
      e.filetype = type;
      e.filename = std::string_view(reinterpret_cast<const char*>(&buf_[name - base_]), zero - name);
      (*visit_)(e);
      off_ = (zero + 1 + 3) / 4 * 4;
      scan_ = 0;
    }
  }

  void Fail() {
    status_ = kFspDirBadName;
    done_ = true;
  }

  const FSPDirVisitor* visit_;
  size_t block_ = 0;
  size_t total_ = 0;  // bytes of the listing so far
  size_t base_ = 0;   // position of buf_[0] in the listing
  size_t off_ = 0;    // parse position
  size_t scan_ = 0;   // the current name has no zero byte before this position
  bool done_ = false;
  FspStatus status_ = kFspOk;
  std::vector<uint8_t> buf_;
};

FspStatus FSPSession::collectListing(const std::string& path, DirBlockReader* reader) {
  fspPacket request;
  FspStatus status = requestFor(kFspCmdGetDir, path, 0, &request);
  if (status != kFspOk) return status;
  for (;;) {
    fspPacket reply;
    status = run(&reply, request);
    if (status != kFspOk) return status;
    if (reply.cmd == kFspCmdError) {
      if (reader->empty()) return kFspDirError;
      return kFspOk;
    }
    size_t len = reply.len;
    if (len == 0) return kFspOk;
    // The first block holds only the end marker: the directory is empty.
    if (reader->block() == 0 && len > 8 && reply.payload[8] == 0) return kFspOk;
    if (static_cast<uint64_t>(request.pos) + len > kMaxPosition) return kFspDirError;
    if (reader->block() == 0) reader->SetBlock(len);
    reader->Add(reply.payload.data(), len);
    reader->Pad();
    if (Logger::Get().Enabled(Level::kTrace)) {
      LogTrace(Format("Dł.Ramki: %u", static_cast<unsigned>(len)));
    }
    request.pos += static_cast<uint32_t>(len);
    if (len < reader->block()) return kFspOk;
  }
}

FspStatus FSPSession::fspVisitDirlisting(const std::string& path, const FSPDirVisitor& visit) {
  DirBlockReader reader(&visit);
  FspStatus status = collectListing(path, &reader);
  if (status != kFspOk) return status;
  return reader.Finish();
}

FspStatus FSPSession::fspGetDirlisting(const std::string& path, FSPDir* dir) {
  dir->clear();
  FSPDir entries;
  FspStatus status = fspVisitDirlisting(path, [&](const FSPEntryView& e) {
    entries.push_back(FSPEntry{e.modtime, std::string(e.filename), e.filetype, e.size});
  });
  if (status == kFspOk) *dir = std::move(entries);
  return status;
}

FspStatus ParseDirBlocks(const std::vector<uint8_t>& bytes, size_t block, FSPDir* dir) {
  dir->clear();
  FSPDir entries;
  FSPDirVisitor visit = [&](const FSPEntryView& e) {
    entries.push_back(FSPEntry{e.modtime, std::string(e.filename), e.filetype, e.size});
  };
  DirBlockReader reader(&visit);
  reader.SetBlock(block);
  reader.Add(bytes.data(), bytes.size());
  FspStatus status = reader.Finish();
  if (status == kFspOk) *dir = std::move(entries);
  return status;
}

}  // namespace trv
