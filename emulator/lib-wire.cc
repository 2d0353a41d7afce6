/*
 * Encodes and decodes the length-prefixed frames of the library protocol. Integers are big-endian
 * 32-bit and texts are a 32-bit length followed by their bytes. Cursor bounds every read by the
 * bytes still left. WireReader keeps a byte buffer across calls, returns a message as soon as a
 * whole frame sits in it, and reads from the stream only when none does.
 */
#include "emulator/lib-wire.h"

#include "platform/env.h"

namespace trv {

namespace {

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void PutText(std::vector<uint8_t>* out, const std::string& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (n_ < 1) return false;
    *v = *p_++;
    --n_;
    return true;
  }
  bool U32(uint32_t* v) {
    if (n_ < 4) return false;
    *v = static_cast<uint32_t>(p_[0]) << 24 | static_cast<uint32_t>(p_[1]) << 16 | static_cast<uint32_t>(p_[2]) << 8 |
         p_[3];
    p_ += 4;
    n_ -= 4;
    return true;
  }
  bool Text(std::string* s) {
    uint32_t len = 0;
    // Checking len against the bytes left keeps a corrupt length from reading past the body.
    if (!U32(&len) || len > n_) return false;
    s->assign(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return true;
  }
  size_t left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

std::vector<uint8_t> EncodeWire(const WireMessage& m) {
  // The length goes in front once the body is written.
  std::vector<uint8_t> body(4, 0);
  body.push_back(static_cast<uint8_t>(m.kind));
  Put32(&body, m.id);
  Put32(&body, m.status);
  body.push_back(m.by_code ? 1 : 0);
  Put32(&body, m.code);
  PutText(&body, m.name);
  Put32(&body, static_cast<uint32_t>(m.values.size()));
  for (const WireValue& v : m.values) {
    body.push_back(static_cast<uint8_t>(v.type));
    PutText(&body, v.name);
    PutText(&body, v.text);
    body.push_back(v.byte);
  }
  // The length counts the body only: a message with an empty name and no values has 22 body bytes,
  // framed as 26.
  uint32_t len = static_cast<uint32_t>(body.size() - 4);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  return body;
}

bool DecodeWireBody(const uint8_t* body, size_t n, WireMessage* m) {
  Cursor c(body, n);
  uint8_t kind = 0, by_code = 0;
  uint32_t code = 0, count = 0;
  if (!c.U8(&kind) || !c.U32(&m->id) || !c.U32(&m->status) || !c.U8(&by_code) || !c.U32(&code) || !c.Text(&m->name) ||
      !c.U32(&count)) {
    return false;
  }
  m->kind = static_cast<char>(kind);
  m->by_code = by_code != 0;
  m->code = static_cast<uint16_t>(code);
  m->values.clear();
  for (uint32_t i = 0; i < count; ++i) {
    // Type and byte take one byte each and the two text lengths four each.
    if (c.left() < 10) return false;  // each value takes at least 10 bytes
    WireValue v;
    uint8_t type = 0;
    if (!c.U8(&type) || !c.Text(&v.name) || !c.Text(&v.text) || !c.U8(&v.byte)) return false;
    v.type = static_cast<char>(type);
    m->values.push_back(std::move(v));
  }
  // Trailing bytes after the last value make the body invalid. On failure, the fields read so far
  // are already written to *m.
  return c.left() == 0;
}

Status WireReader::Next(ByteStream* stream, int64_t deadline_ms, WireMessage* message) {
  Env* env = Env::Default();
  uint8_t chunk[4096];
  for (;;) {
    if (buf_.size() >= 4) {
      size_t len = static_cast<size_t>(buf_[0]) << 24 | static_cast<size_t>(buf_[1]) << 16 |
                   static_cast<size_t>(buf_[2]) << 8 | buf_[3];
      // A length above the limit can't be trusted as a frame boundary, so everything buffered is
      // dropped and reading starts over.
      if (len > kMaxWireBody) {
        buf_.clear();
        continue;
      }
      if (buf_.size() >= 4 + len) {
        bool ok = DecodeWireBody(buf_.data() + 4, len, message);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        if (ok) return Status::OK();
        // After a body that doesn't decode, the rest of the buffer is dropped too, since where the
        // next frame starts is unknown.
        buf_.clear();
        continue;
      }
    }
    int64_t left = deadline_ms - env->MonotonicMillis();
    if (left <= 0) return Status::Timeout("no answer");
    size_t n = 0;
    Status s = stream->Read(chunk, sizeof chunk, &n, std::chrono::milliseconds(left));
    // A read timeout goes back to the deadline check, which returns Timeout once the deadline has
    // passed.
    if (s.IsTimeout()) continue;
    if (!s.ok()) return s;
    buf_.insert(buf_.end(), chunk, chunk + n);
  }
}

}  // namespace trv
