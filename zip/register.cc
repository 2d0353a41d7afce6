/*
 * Maps method numbers to stream factories: stored bytes pass through unchanged, while deflate
 * streams borrow zlib state from two process-wide pools. A flate reader takes its inflater from
 * the pool when it is made and puts it back on Close or destruction, and a flate writer does the
 * same with its deflater. Get resets an idle stream before handing it out, and Put keeps at most
 * kMaxIdle. Each flate stream guards its state with its own mutex and keeps its first error,
 * returning it from every later call.
 */
#include "zip/register.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "zip/flate.h"

namespace trv {
namespace zip {
namespace {

constexpr size_t kFlateBufSize = 16384;
constexpr size_t kMaxIdle = 16;  // idle zlib streams kept per pool

// A decompressor with its input buffer, kept in a pool between entries.
struct PooledInflater {
  Inflater inflater;
  unsigned char in[kFlateBufSize];
  // Set once, from the first Start; Pool::Get drops a new one whose Start failed.
  bool started = inflater.Start().ok();
  bool ok() const { return started; }
  // Ready for a new stream.
  bool Reset() { return inflater.Start().ok(); }
};

template <typename T>
class Pool {
 public:
  // An idle stream reset for new data, or a new one; nullptr when zlib
  // could not make one.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Most recently returned first; one whose Reset fails is destroyed and the next is tried, so
      // this can empty the pool and fall through to making a new one.
      while (!idle_.empty()) {
        std::unique_ptr<T> t = std::move(idle_.back());
        idle_.pop_back();
        if (t->Reset()) return t;
      }
    }
    auto t = std::make_unique<T>();
    if (!t->ok()) return nullptr;
    return t;
  }
  void Put(std::unique_ptr<T> t) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

Pool<PooledInflater>& InflaterPool() {
  // Never deleted, so a stream closed by a destructor running at process exit still finds its
  // pool.
  static Pool<PooledInflater>* pool = new Pool<PooledInflater>();  // lives to the end of the process
  return *pool;
}

Pool<Deflater>& DeflaterPool() {
  static Pool<Deflater>* pool = new Pool<Deflater>();
  return *pool;
}

// Inflates a raw deflate stream read from `src_`.
class PooledFlateReader : public ReadCloser {
 public:
  PooledFlateReader(std::unique_ptr<ReadCloser> src, std::unique_ptr<PooledInflater> inf)
      : src_(std::move(src)), inf_(std::move(inf)) {
    if (!inf_) err_ = Status::Error("flate: cannot make a decompressor");
  }
  // A reader dropped without Close: nobody is left to hear its status.
  ~PooledFlateReader() override { Close().IgnoreError(); }

  Status Read(void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> l(mu_);
    *got = 0;
    if (closed_) return Status::Error("Read after Close");
    if (!err_.ok()) return err_;
    if (n == 0) return Status::OK();
    Inflater& inf = inf_->inflater;
    size_t made = 0;
    // Runs until bytes come out or an error is kept, so an OK return always carries at least one
    // byte when n > 0.
    while (made == 0) {
      // Refills only once the inflater has used all it was given; at the source's end, whatever m
      // the last read gave, zero included, is still handed on.
      if (inf.pending() == 0 && !src_end_) {
        size_t m = 0;
        Status s = src_->Read(inf_->in, sizeof(inf_->in), &m);
        if (s.IsEndOfData()) {
          src_end_ = true;
        } else if (!s.ok()) {
          err_ = s;
          break;
        }
        inf.Give(inf_->in, m);
      }
      // At the stream's end or on an error, the bytes made in this call still go back in *got
      // beside the kept status.
      Status s = inf.Inflate(buf, n, &made);
      if (!s.ok()) {
        err_ = s;  // the stream's end, or its error
        break;
      }
      if (made == 0 && inf.pending() == 0 && src_end_) {
        err_ = Status::UnexpectedEnd();
        break;
      }
    }
    *got = made;
    return err_;
  }

  Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Status::OK();
    closed_ = true;
    if (inf_) InflaterPool().Put(std::move(inf_));
    inf_.reset();
    src_.reset();
    return Status::OK();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<ReadCloser> src_;
  std::unique_ptr<PooledInflater> inf_;
  bool src_end_ = false;
  bool closed_ = false;
  Status err_;
};

// Deflates into `out_` at level 5.
class PooledFlateWriter : public WriteCloser {
 public:
  PooledFlateWriter(Sink* out, std::unique_ptr<Deflater> def) : out_(out), def_(std::move(def)) {}
  ~PooledFlateWriter() override {
    if (def_) DeflaterPool().Put(std::move(def_));  // abandoned: the pool resets it
  }

  Status Write(const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!def_) return Status::Error("Write after Close");
    if (n > 0 && err_.ok()) err_ = def_->Write(buf, n, out_);
    return err_;
  }

  Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!def_) return Status::OK();
    // Finish runs only when no write failed; the deflater returns to the pool either way, and a
    // later Close returns OK.
    if (err_.ok()) err_ = def_->Finish(out_);
    DeflaterPool().Put(std::move(def_));
    def_.reset();
    return err_;
  }

 private:
  std::mutex mu_;
  Sink* out_;
  std::unique_ptr<Deflater> def_;
  Status err_;
};

std::unique_ptr<ReadCloser> NewFlateReader(std::unique_ptr<ReadCloser> compressed) {
  // Get may give nullptr; the reader is made anyway and reports that on its first Read.
  return std::make_unique<PooledFlateReader>(std::move(compressed), InflaterPool().Get());
}

Status NewFlateWriter(Sink* out, std::unique_ptr<WriteCloser>* w) {
  std::unique_ptr<Deflater> def = DeflaterPool().Get();
  if (!def) return Status::Error("flate: cannot make a compressor");
  *w = std::make_unique<PooledFlateWriter>(out, std::move(def));
  return Status::OK();
}

std::unique_ptr<ReadCloser> NewStoreReader(std::unique_ptr<ReadCloser> compressed) { return compressed; }

class StoreWriter : public WriteCloser {
 public:
  explicit StoreWriter(Sink* out) : out_(out) {}
  Status Write(const void* buf, size_t n) override { return out_->Write(buf, n); }
  Status Close() override { return Status::OK(); }

 private:
  Sink* out_;
};

Status NewStoreWriter(Sink* out, std::unique_ptr<WriteCloser>* w) {
  *w = std::make_unique<StoreWriter>(out);
  return Status::OK();
}

}  // namespace

// Only kStore and kDeflate have streams; callers must check for nullptr.
Decompressor FindDecompressor(uint16_t method) {
  switch (method) {
    case kStore:
      return NewStoreReader;
    case kDeflate:
      return NewFlateReader;
    default:
      return nullptr;
  }
}

Compressor FindCompressor(uint16_t method) {
  switch (method) {
    case kStore:
      return NewStoreWriter;
    case kDeflate:
      return NewFlateWriter;
    default:
      return nullptr;
  }
}

}  // namespace zip
}  // namespace trv
