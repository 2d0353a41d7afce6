#include "fsp/fsp-proto.h"

#include <algorithm>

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

FspStatus FSPSession::collectListing(const std::string& path, std::vector<uint8_t>* bytes, size_t* block) {
  fspPacket request;
  FspStatus status = requestFor(kFspCmdGetDir, path, 0, &request);
  if (status != kFspOk) return status;
  *block = 0;
  for (;;) {
    fspPacket reply;
    status = run(&reply, request);
    if (status != kFspOk) return status;
    if (reply.cmd == kFspCmdError) {
      if (bytes->empty()) return kFspDirError;
      return kFspOk;
    }
    size_t len = reply.len;
    if (len == 0) return kFspOk;
    // The first block holds only the end marker: the directory is empty.
    if (*block == 0 && len > 8 && reply.payload[8] == 0) return kFspOk;
    if (static_cast<uint64_t>(request.pos) + len > kMaxPosition) return kFspDirError;
    bytes->insert(bytes->end(), reply.payload.begin(), reply.payload.begin() + len);
    bytes->resize((bytes->size() + 3) / 4 * 4, 0);
    if (*block == 0) *block = len;
    if (Logger::Get().Enabled(Level::kTrace)) {
      LogTrace(Format("Dł.Ramki: %u", static_cast<unsigned>(len)));
    }
    request.pos += static_cast<uint32_t>(len);
    if (len < *block) return kFspOk;
  }
}

FspStatus FSPSession::fspGetDirlisting(const std::string& path, FSPDir* dir) {
  dir->clear();
  std::vector<uint8_t> bytes;
  size_t block = 0;
  FspStatus status = collectListing(path, &bytes, &block);
  if (status != kFspOk) return status;
  return ParseDirBlocks(bytes, block, dir);
}

FspStatus ParseDirBlocks(const std::vector<uint8_t>& bytes, size_t block, FSPDir* dir) {
  dir->clear();
  if (block == 0) return kFspOk;
  FSPDir entries;
  size_t off = 0;
  while (off < bytes.size()) {
    uint8_t type = 0x2A;
    if (block - off % block > 8) {
      if (off + 8 >= bytes.size()) break;
      type = bytes[off + 8];
    }
    if (type == 0) break;
    if (type == 0x2A) {
      off = (off / block + 1) * block;
      continue;
    }
    auto name_begin = bytes.begin() + static_cast<std::ptrdiff_t>(off + 9);
    auto zero = std::find(name_begin, bytes.end(), 0);
    if (zero == bytes.end() || zero == name_begin) return kFspDirBadName;
    FSPEntry entry;
    entry.modtime = BE32At(&bytes[off]);
    entry.size = BE32At(&bytes[off + 4]);
    entry.filetype = type;
    entry.filename.assign(name_begin, zero);
    entries.push_back(std::move(entry));
    off = (static_cast<size_t>(zero - bytes.begin()) + 1 + 3) / 4 * 4;
  }
  *dir = std::move(entries);
  return kFspOk;
}

}  // namespace trv
