#include "zip/register.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "zip/inflate.h"

namespace trv {
namespace zip {
namespace {

constexpr size_t kFlateBufSize = 16384;
constexpr size_t kMaxIdle = 16;  // idle zlib streams kept per pool

// A decompressor with its input buffer, kept in a pool between entries.
struct PooledInflater {
  Inflater inflater;
  z_stream* zs = inflater.Start();
  unsigned char in[kFlateBufSize];
  bool ok = zs != nullptr;
  // Ready for a new stream.
  bool Reset() { return (zs = inflater.Start()) != nullptr; }
};

struct Deflater {
  z_stream zs{};
  unsigned char out[kFlateBufSize];
  bool ok = false;
  Deflater() { ok = deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
  bool Reset() { return deflateReset(&zs) == Z_OK; }
};

template <typename T>
class Pool {
 public:
  // An idle stream reset for new data, or a new one; nullptr when zlib
  // could not make one.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> l(mu_);
      while (!idle_.empty()) {
        std::unique_ptr<T> t = std::move(idle_.back());
        idle_.pop_back();
        if (t->Reset()) return t;
      }
    }
    auto t = std::make_unique<T>();
    if (!t->ok) return nullptr;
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
    z_stream& zs = *inf_->zs;
    n = std::min<size_t>(n, 1u << 30);
    zs.next_out = static_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(n);
    while (zs.avail_out == n) {
      if (zs.avail_in == 0 && !src_end_) {
        size_t m = 0;
        Status s = src_->Read(inf_->in, sizeof(inf_->in), &m);
        if (s.IsEndOfData()) {
          src_end_ = true;
        } else if (!s.ok()) {
          err_ = s;
          break;
        }
        zs.next_in = inf_->in;
        zs.avail_in = static_cast<uInt>(m);
      }
      int ret = inflate(&zs, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        err_ = Status::EndOfData();
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        err_ = Status::Error("flate: corrupt input before offset " + std::to_string(zs.total_in));
        break;
      }
      if (zs.avail_out == n && zs.avail_in == 0 && src_end_) {
        err_ = Status::UnexpectedEnd();
        break;
      }
    }
    *got = n - zs.avail_out;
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
    const auto* p = static_cast<const Bytef*>(buf);
    while (n > 0 && err_.ok()) {
      size_t chunk = std::min<size_t>(n, 1u << 30);
      def_->zs.next_in = const_cast<Bytef*>(p);
      def_->zs.avail_in = static_cast<uInt>(chunk);
      Pump(Z_NO_FLUSH);
      p += chunk;
      n -= chunk;
    }
    return err_;
  }

  Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!def_) return Status::OK();
    if (err_.ok()) {
      def_->zs.next_in = nullptr;
      def_->zs.avail_in = 0;
      Pump(Z_FINISH);
    }
    DeflaterPool().Put(std::move(def_));
    def_.reset();
    return err_;
  }

 private:
  // Runs deflate until the input is taken (and, with Z_FINISH, the stream
  // ended), writing each filled output buffer to the sink.
  void Pump(int flush) {
    z_stream& zs = def_->zs;
    for (;;) {
      zs.next_out = def_->out;
      zs.avail_out = sizeof(def_->out);
      int ret = deflate(&zs, flush);
      if (ret == Z_STREAM_ERROR) {
        err_ = Status::Error("flate: compressor failed");
        return;
      }
      size_t have = sizeof(def_->out) - zs.avail_out;
      if (have > 0) {
        err_ = out_->Write(def_->out, have);
        if (!err_.ok()) return;
      }
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return;
    }
  }

  std::mutex mu_;
  Sink* out_;
  std::unique_ptr<Deflater> def_;
  Status err_;
};

std::unique_ptr<ReadCloser> NewFlateReader(std::unique_ptr<ReadCloser> compressed) {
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
