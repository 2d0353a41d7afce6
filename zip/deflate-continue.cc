#include "zip/deflate-continue.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zip/flate.h"

namespace trv {
namespace zip {
namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr uint64_t kMostAfter = 16u << 20;

Status ErrCannotContinue() { return Status::Error("zip: entry cannot be continued"); }

}  // namespace

// Inflates raw deflate data, stopping at every block end, and notes in the
// continuation the last block end at or before `keep` bytes of text with
// what writing on from it takes.
class DeflateContinuation::BlockInflater : public ReadCloser {
 public:
  BlockInflater(DeflateContinuation* plan, std::unique_ptr<ReadCloser> raw, uint64_t keep)
      : plan_(plan), raw_(std::move(raw)), keep_(keep), in_(kPiece) {
    plan_->Reset();
    ok_ = inflater_.Start().ok();
  }

  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (!ok_) return ErrCannotContinue();
    if (done_) return Status::EndOfData();
    if (inflater_.pending() == 0 && !ended_) {
      size_t read = 0;
      Status s = raw_->Read(in_.data(), in_.size(), &read);
      if (s.IsEndOfData() || (s.ok() && read == 0)) {
        ended_ = true;
      } else if (!s.ok()) {
        ok_ = false;
        return s;
      }
      inflater_.Give(in_.data(), read);
      given_ = read;
    }
    size_t pending_before = inflater_.pending();
    size_t made = 0;
    Status s = inflater_.InflateToBlockEnd(buf, n, &made);
    if (!s.ok() && !s.IsEndOfData()) {
      ok_ = false;
      return s;
    }
    size_t taken = pending_before - inflater_.pending();
    consumed_ += taken;
    size_t at = given_ - inflater_.pending();  // in in_
    if (at > 0) last_byte_ = in_[at - 1];
    *got = made;
    Note(static_cast<const char*>(buf), made);
    if (s.IsEndOfData()) {
      done_ = true;
      return s;
    }
    if (made == 0 && taken == 0 && ended_) {
      ok_ = false;
      return Status::UnexpectedEnd();  // the data ends inside the stream
    }
    int unused = 0;
    if (inflater_.AtBlockEnd(&unused) && produced_ > 0 && produced_ <= keep_) Boundary(unused);
    return Status::OK();
  }

  Status Close() override { return raw_->Close(); }

  // Text given out so far.
  uint64_t produced() const { return produced_; }

 private:
  void Note(const char* p, size_t n) {
    if (produced_ <= keep_) {
      plan_->crc_ = static_cast<uint32_t>(crc32_z(plan_->crc_, reinterpret_cast<const Bytef*>(p), n));
      // Only the text up to `keep` is wanted behind the block end.
      size_t wanted = static_cast<size_t>(std::min<uint64_t>(n, keep_ - produced_));
      if (plan_->after_.size() + wanted <= kMostAfter) {
        plan_->after_.append(p, wanted);
      } else {
        too_long_ = true;
      }
    }
    produced_ += n;
    if (done_ || produced_ < keep_) return;
    plan_->ready_ = found_ && !too_long_ && plan_->boundary_ + plan_->after_.size() == keep_;
  }

  void Boundary(int unused) {
    found_ = true;
    too_long_ = false;
    plan_->boundary_ = produced_;
    plan_->prefix_crc_ = plan_->crc_;
    plan_->whole_bytes_ = consumed_ - (unused > 0 ? 1 : 0);
    plan_->partial_bits_ = unused > 0 ? 8 - unused : 0;
    plan_->partial_byte_ = static_cast<uint8_t>(last_byte_ & ((1u << plan_->partial_bits_) - 1));
    if (!inflater_.Window(&plan_->dictionary_)) found_ = false;
    plan_->after_.clear();
  }

  DeflateContinuation* plan_;
  std::unique_ptr<ReadCloser> raw_;
  uint64_t keep_;
  std::vector<uint8_t> in_;
  size_t given_ = 0;  // the bytes of in_ last given to the inflater
  Inflater inflater_;
  bool ok_ = false, ended_ = false, done_ = false;
  bool found_ = false, too_long_ = false;
  uint64_t consumed_ = 0, produced_ = 0;
  uint8_t last_byte_ = 0;
};

// What Prepare set up for Write: the old data opened, the compressor primed
// with the block end's dictionary and unused bits, and the new text's tail.
struct DeflateContinuation::Prepared {
  std::unique_ptr<ReadCloser> raw;
  Deflater z;
  std::string tail;
};

DeflateContinuation::DeflateContinuation() = default;
DeflateContinuation::~DeflateContinuation() = default;

void DeflateContinuation::Reset() {
  prepared_.reset();
  entry_.reset();
  ready_ = false;
  crc_ = prefix_crc_ = 0;
  boundary_ = whole_bytes_ = 0;
  partial_bits_ = 0;
  partial_byte_ = 0;
  dictionary_.clear();
  after_.clear();
}

bool DeflateContinuation::Continuable(const File& entry, uint64_t keep) {
  const PackedHeader& p = entry.packed();
  return p.method == kDeflate && (p.flags & kFlagEncrypted) == 0 && keep > 0 && keep <= p.uncompressed64;
}

Status DeflateContinuation::Plan(const File& entry, uint64_t keep) {
  Reset();
  if (!Continuable(entry, keep)) return ErrCannotContinue();
  std::unique_ptr<ReadCloser> raw;
  Status s = entry.OpenRaw(&raw);
  if (!s.ok()) return s;
  BlockInflater in(this, std::move(raw), keep);
  std::vector<uint8_t> out(kPiece);
  // Up to the first byte behind `keep`: no block end after it counts.
  while (!ready_ && in.produced() <= keep) {
    size_t got = 0;
    s = in.Read(out.data(), out.size(), &got);
    if (s.IsEndOfData()) break;
    if (!s.ok()) return s;
  }
  if (!ready_) return ErrCannotContinue();
  keep_ = keep;
  entry_.emplace(entry);
  return Status::OK();
}

Status DeflateContinuation::OpenPlanning(const File& entry, uint64_t keep, std::unique_ptr<ReadCloser>* text) {
  Reset();
  if (!Continuable(entry, keep)) return entry.Open(text);
  keep_ = keep;
  return entry.OpenWith(
      [this, keep](std::unique_ptr<ReadCloser> raw) -> std::unique_ptr<ReadCloser> {
        return std::make_unique<BlockInflater>(this, std::move(raw), keep);
      },
      text);
}

void DeflateContinuation::Planned(const File& entry) {
  if (ready_) entry_.emplace(entry);
}

Status DeflateContinuation::Prepare(std::string_view tail) {
  prepared_.reset();
  if (!entry_) return ErrCannotContinue();
  auto p = std::make_unique<Prepared>();
  if (!p->z.ok()) return ErrCannotContinue();
  if (!dictionary_.empty() && !p->z.SetDictionary(dictionary_)) return ErrCannotContinue();
  if (partial_bits_ > 0 && !p->z.Prime(partial_bits_, partial_byte_)) return ErrCannotContinue();
  if (partial_bits_ > 0) {
    // The byte the block ends in must still be the one planned with; it is
    // read now, as writing carries over only the whole bytes before it.
    std::unique_ptr<ReadCloser> at;
    Status s = entry_->OpenRaw(&at, whole_bytes_);
    if (!s.ok()) return s;
    uint8_t byte = 0;
    size_t got = 0;
    s = at->Read(&byte, 1, &got);
    at->Close().IgnoreError();  // only read
    if (!s.ok() && !s.IsEndOfData()) return s;
    if (got != 1) return Status::UnexpectedEnd();
    if ((byte & ((1u << partial_bits_) - 1)) != partial_byte_) return ErrCannotContinue();
  }
  Status s = entry_->OpenRaw(&p->raw);
  if (!s.ok()) return s;
  p->tail.assign(tail);
  prepared_ = std::move(p);
  return Status::OK();
}

Status DeflateContinuation::Write(Sink* out, uint32_t* crc, uint64_t* size) {
  if (!prepared_) return ErrCannotContinue();
  std::unique_ptr<Prepared> p = std::move(prepared_);
  // The old data's whole bytes up to the block end, as they are; the bits
  // of the byte it ends in go with the compressor (Prepare).
  Status s;
  std::vector<uint8_t> buf(kPiece);
  uint64_t left = whole_bytes_;
  while (left > 0) {
    size_t got = 0;
    s = p->raw->Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), &got);
    if (!s.ok() && !s.IsEndOfData()) return s;
    if (got == 0) return Status::UnexpectedEnd();
    left -= got;
    s = out->Write(buf.data(), got);
    if (!s.ok()) return s;
  }
  p->raw->Close().IgnoreError();  // only read

  // The rest of the text, deflated on from the block end.
  s = p->z.Write(after_.data(), after_.size(), out);
  if (s.ok()) s = p->z.Write(p->tail.data(), p->tail.size(), out);
  if (s.ok()) s = p->z.Finish(out);
  if (!s.ok()) return s;
  const std::string& tail = p->tail;
  uint32_t sum =
      static_cast<uint32_t>(crc32_z(prefix_crc_, reinterpret_cast<const Bytef*>(after_.data()), after_.size()));
  *crc = static_cast<uint32_t>(crc32_z(sum, reinterpret_cast<const Bytef*>(tail.data()), tail.size()));
  *size = keep_ + tail.size();
  return Status::OK();
}

}  // namespace zip
}  // namespace trv
