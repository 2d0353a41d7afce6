/*
 * Generates a sample device tree on disk from a seed. FMEM's fixed files and EJ0/FIRMWARE.DAT are
 * filled with random bytes, numbered XML documents go into EJ0/DOC, and a descriptor is written in
 * the new or old layout. One mt19937_64 stream feeds every random byte, size and document line in
 * a fixed order, so the same options give the same files. Each file's modification time is 60 s
 * after the previous one's, starting 60 s after base_time. Documents are made on the calling
 * thread and written in batches by a DocumentWriter's two threads.
 */
#include "emulator/sample-device.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "platform/env.h"

namespace trv {

namespace fs = std::filesystem;

namespace {

fs::path U8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

void PutLE(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBE(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes and closes the file first, then sets its modification time to mtime seconds since the
// Unix epoch, so the write can't overwrite the time. An empty file gets no Write call.
Status WriteFile(const fs::path& path, const void* data, size_t size, int64_t mtime) {
  std::u8string u = path.u8string();
  std::string p(u.begin(), u.end());
  std::unique_ptr<File> file;
  Status s = Env::Default()->OpenFile(p, OpenMode::kCreateTruncate, &file);
  if (s.ok() && size != 0) s = file->Write(data, size);
  if (s.ok()) s = file->Close();
  if (!s.ok()) return s;
  std::error_code ec;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))),
                      ec);
  return ec ? Status::Error("set time of " + p + ": " + ec.message()) : Status::OK();
}

Status WriteFile(const fs::path& path, const std::vector<uint8_t>& data, int64_t mtime) {
  return WriteFile(path, data.data(), data.size(), mtime);
}

// Each byte is the low 8 bits of its own draw, so n bytes use n draws.
std::vector<uint8_t> RandomBytes(std::mt19937_64* rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  return out;
}

void AppendNumber(std::string* out, unsigned v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// A journal document of exactly n bytes: XML-like text, cut to size. Each
// line takes four numbers from rng, drawn price cents first and article
// last (the order a tree generated with a seed has always had).
void Document(uint32_t number, size_t n, std::mt19937_64* rng, std::string* text) {
  *text = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc nr=\"%u\">\n", number);
  text->reserve(n + 128);
  // Lines are added until the text reaches n, then it is cut to exactly n, which can end mid-line.
  // When n is shorter than the header, the header itself is cut, and n = 0 gives an empty text
  // with no draws.
  while (text->size() < n) {
    unsigned cents = static_cast<unsigned>((*rng)() % 100);
    unsigned price = static_cast<unsigned>((*rng)() % 1000);
    unsigned qty = static_cast<unsigned>((*rng)() % 20 + 1);
    unsigned art = static_cast<unsigned>((*rng)() % 100000);
    text->append("  <line art=\"");
    AppendNumber(text, art);
    text->append("\" qty=\"");
    AppendNumber(text, qty);
    text->append("\" price=\"");
    AppendNumber(text, price);
    text->push_back('.');
    text->push_back(static_cast<char>('0' + cents / 10));
    text->push_back(static_cast<char>('0' + cents % 10));
    text->append("\">Towar ąęśćżź</line>\n");
  }
  text->resize(n);
}

// Writes documents on threads of its own while the caller makes the next
// ones: making them is sequential (one random stream), writing them is
// nearly all file-system work. The first failure is kept; later batches
// are then dropped.
class DocumentWriter {
 public:
  struct Doc {
    fs::path path;
    std::string text;
    int64_t mtime = 0;
  };

  explicit DocumentWriter(int threads) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
  }
  // Joins the threads; a failed write was already reported by the caller's
  // own Finish, or the generation is being abandoned anyway.
  ~DocumentWriter() { Finish().IgnoreError(); }

  // Queues a batch, waiting while enough are queued. False once a write failed.
  bool Add(std::vector<Doc> batch) {
    std::unique_lock<std::mutex> lock(mu_);
    // Add waits here while eight batches are queued, which bounds memory. A failed write wakes it,
    // so it returns false instead of waiting.
    room_.wait(lock, [this] { return queue_.size() < kQueued || !status_.ok(); });
    if (!status_.ok()) return false;
    queue_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }

  // Waits for every queued batch; the first failure, if any.
  Status Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // done_ lets the threads exit once the queue is empty; batches already queued are still
      // taken first.
      done_ = true;
    }
    ready_.notify_all();
    // A second Finish, as from the destructor after the caller's, finds threads_ empty and just
    // returns the kept status.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return status_;
  }

 private:
  static constexpr size_t kQueued = 8;

  void Run() {
    for (;;) {
      std::vector<Doc> batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        // After a failure, batches are still taken off the queue so the threads can reach an empty
        // queue and exit.
        if (!status_.ok()) continue;
      }
      for (const Doc& d : batch) {
        Status s = WriteFile(d.path, d.text.data(), d.text.size(), d.mtime);
        if (!s.ok()) {
          std::lock_guard<std::mutex> lock(mu_);
          if (status_.ok()) status_ = s;
          // notify_all wakes any Add waiting for room so it sees the failure; the rest of this
          // batch is skipped.
          room_.notify_all();
          break;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<Doc>> queue_;
  bool done_ = false;
  Status status_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Packs bits most significant first into 5-bit groups, pads the last group with zero bits, then
// adds '=' up to a multiple of 8 characters. Five bytes make exactly 8 characters with no padding.
std::string Base32HexEncode(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

// Splits display at its first space into p1 before it and p0 after it, and joins them as p0.p1.
// For dev_type 12 and above, except 256, p0 must be a decimal below 2^40. It becomes the
// 8-character base32hex text of its five big-endian bytes, so "ABC 1" gives "00000001.ABC". The
// result must be 12 characters, so there p1 needs 3; otherwise both parts stay as given and must
// total 11.
Result<std::string> CodeOldUniq(const std::string& display, uint32_t dev_type) {
  size_t space = display.find(' ');
  if (space == std::string::npos) return Status::Error("unique number without a space: " + display);
  std::string p1 = display.substr(0, space), p0 = display.substr(space + 1);
  if (dev_type >= 12 && dev_type != 256) {
    uint64_t number = 0;
    auto [ptr, ec] = std::from_chars(p0.data(), p0.data() + p0.size(), number);
    if (ec != std::errc() || ptr != p0.data() + p0.size() || number >= (uint64_t{1} << 40)) {
      return Status::Error("unique number not a number below 2^40: " + p0);
    }
    std::vector<uint8_t> bytes;
    PutBE(&bytes, number, 5);
    p0 = Base32HexEncode(bytes);
  }
  std::string coded = p0 + "." + p1;
  if (coded.size() != 12) return Status::Error("coded unique number is not 12 characters: " + coded);
  return coded;
}

// Produces 28 big-endian bytes: version 2, dev_type 4, volume 4, uniq cut or space-padded to 14,
// and first_doc 4.
std::vector<uint8_t> NewLayoutDescriptor(uint16_t version, uint32_t dev_type, uint32_t volume, const std::string& uniq,
                                         uint32_t first_doc) {
  std::vector<uint8_t> out;
  PutBE(&out, version, 2);
  PutBE(&out, dev_type, 4);
  PutBE(&out, volume, 4);
  std::string u = uniq.substr(0, 14);
  u.resize(14, ' ');
  out.insert(out.end(), u.begin(), u.end());
  PutBE(&out, first_doc, 4);
  return out;
}

// Little-endian: volume, then coded cut or space-padded to 12, a zero 16-bit field, and a 16-bit
// field that is 1 when dev_type is non-zero. dev_type's 4 bytes follow only in that case, giving
// 24 bytes, or 20 with dev_type 0.
std::vector<uint8_t> OldLayoutDescriptor(uint32_t volume, const std::string& coded, uint32_t dev_type) {
  std::vector<uint8_t> out;
  PutLE(&out, volume, 4);
  std::string c = coded.substr(0, 12);
  c.resize(12, ' ');
  out.insert(out.end(), c.begin(), c.end());
  PutLE(&out, 0, 2);
  PutLE(&out, dev_type != 0 ? 1 : 0, 2);
  if (dev_type != 0) PutLE(&out, dev_type, 4);
  return out;
}

Status WriteSampleDevice(const SampleDeviceOptions& o) {
  std::mt19937_64 rng(o.seed);
  fs::path root = U8Path(o.root);
  std::error_code ec;
  for (const char* dir : {"FMEM", "EJ0", "EJ0/DOC"}) {
    fs::create_directories(root / dir, ec);
    if (ec) return Status::Error("create " + std::string(dir) + ": " + ec.message());
  }
  int64_t t = o.base_time;
  struct Fixed {
    const char* path;
    size_t size;
  };
  const Fixed fixed[] = {{"FMEM/CERT.DAT", 1517},        {"FMEM/CERT.DAT.SIG", 256}, {"FMEM/ECR_DATA.DAT", 8192},
                         {"FMEM/ECR_DATA.DAT.SIG", 256}, {"FMEM/RECIDX.DAT", 412},   {"EJ0/FIRMWARE.DAT", 5000}};
  for (const Fixed& f : fixed) {
    Status s = WriteFile(root / f.path, RandomBytes(&rng, f.size), t += 60);
    if (!s.ok()) return s;
  }
  // Document sizes: the edge cases first, then varied ones.
  const size_t edge[] = {0, 99, 100, 1024, 2048, 2500, 3072, 1023, 1025, 10240};
  // The first ten documents take the edge sizes whatever the range, but the range is checked here
  // either way.
  if (o.doc_size_max < o.doc_size_min) return Status::Error("document size range is empty");
  // spread counts the sizes in the range: min 100 and max 200 give 101, so later documents get 100
  // to 200 bytes.
  uint64_t spread = uint64_t{o.doc_size_max} - o.doc_size_min + 1;
  fs::path docs = root / "EJ0/DOC";
  {
    constexpr size_t kBatch = 256;
    DocumentWriter writer(2);
    std::vector<DocumentWriter::Doc> batch;
    for (int i = 0; i < o.documents; i++) {
      size_t size = i < static_cast<int>(std::size(edge)) ? edge[i] : o.doc_size_min + rng() % spread;
      uint32_t number = o.first_doc + static_cast<uint32_t>(i);
      DocumentWriter::Doc& d = batch.emplace_back();
      d.path = docs / Format("%08u.XML", number);
      Document(number, size, &rng, &d.text);
      d.mtime = t += 60;
      // A batch goes to the writer at 256 documents or at the last one, so a partial final batch
      // is still written. After a failed write, generation stops and Finish returns that failure.
      if (batch.size() == kBatch || i + 1 == o.documents) {
        if (!writer.Add(std::move(batch))) break;
        batch.clear();
      }
    }
    Status s = writer.Finish();
    if (!s.ok()) return s;
  }
  // The old layout defaults to START.DAT and adds a 64-byte random BACKUP.NFO; the new one
  // defaults to TRELVO.DAT. Either descriptor is written after every document, so it has the
  // latest time.
  if (o.old_layout) {
    Result<std::string> coded = CodeOldUniq(o.uniq, o.dev_type);
    if (!coded.ok()) return coded.status();
    std::string name = o.descriptor.empty() ? "START.DAT" : o.descriptor;
    Status s = WriteFile(root / "EJ0" / name, OldLayoutDescriptor(o.volume, *coded, o.dev_type), t += 60);
    if (s.ok()) s = WriteFile(root / "EJ0/BACKUP.NFO", RandomBytes(&rng, 64), t += 60);
    return s;
  }
  std::string name = o.descriptor.empty() ? "TRELVO.DAT" : o.descriptor;
  return WriteFile(root / "EJ0" / name, NewLayoutDescriptor(1, o.dev_type, o.volume, o.uniq, o.first_doc), t += 60);
}

}  // namespace trv
