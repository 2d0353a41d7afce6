#include "fuzz/entry-points.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmdline.h"
#include "check/salvage.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/setup-logging.h"
#include "common/timepoint.h"
#include "devlib/fsp-kelvra.h"
#include "devlib/fsp-prnlk.h"
#include "devlib/hex-text.h"
#include "devlib/trelvo-errors.h"
#include "fleet/fleet-console.h"
#include "fleet/fleet-report.h"
#include "fsp/fsp-proto.h"
#include "fsp/fsp-transaction.h"
#include "fuzz/input.h"
#include "program/config-file.h"
#include "readout/arch-trelvo-dat.h"
#include "readout/filedb.h"
#include "tests/devlib/fake-library.h"
#include "tests/support/test-util.h"
#include "zip/deflate-continue.h"
#include "zip/reader.h"
#include "zip/scan.h"
#include "zip/writer.h"

namespace trv::fuzz {

// Results of the parsers are dropped on purpose here (IgnoreError): an
// entry point looks only for crashes, hangs and sanitizer reports.

namespace {

// The real platform, except that nothing reaches the standard streams or a
// name server: a name is never resolved.
class QuietEnv : public testing::CaptureEnv {
 public:
  Status Resolve(const std::string& host, std::vector<IpAddress>* addrs) override {
    return Status::Error("nie rozwiązuję nazw");
  }
  void WriteStdout(const std::string&) override {}
  void WriteStderr(const std::string&) override {}
};

// Installs the quiet platform and a logger that formats every line (the
// formatting of hostile text is under test too) and drops it.
void Quiet() {
  static bool done = [] {
    static QuietEnv env;
    Env::SetDefaultForTest(&env);
    Logger::Get().SetLevel(Level::kTrace);
    Logger::Get().SetOutputForTest([](const std::string&) {});
    return true;
  }();
  (void)done;
}

// An archive in memory: the source of a reader and the sink of a writer.
class MemoryArchive : public zip::ReaderAt, public zip::Sink {
 public:
  explicit MemoryArchive(std::string bytes) : bytes_(std::move(bytes)), reader_(&bytes_) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return reader_.ReadAt(offset, buf, n, got);
  }
  Status Write(const void* buf, size_t n) override {
    bytes_.append(static_cast<const char*>(buf), n);
    return Status::OK();
  }
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string bytes_;
  zip::StringReaderAt reader_;
};

// Opens the archive and reads every entry to its end, as the readout and the
// repack tool do. Null when it does not open.
std::unique_ptr<zip::Reader> OpenAndReadAll(MemoryArchive* archive) {
  Result<std::unique_ptr<zip::Reader>> r = zip::NewReader(archive, archive->size());
  if (!r.ok()) return nullptr;
  std::unique_ptr<zip::Reader> reader = std::move(r.value());
  std::vector<char> buf(32 * 1024);
  for (const zip::File& f : reader->files()) {
    std::unique_ptr<zip::ReadCloser> stream;
    if (!f.Open(&stream).ok()) continue;
    // Every stream must end (a stuck one is a hang), and it may not give
    // much more than its entry declares.
    uint64_t total = 0;
    for (;;) {
      size_t got = 0;
      Status s = stream->Read(buf.data(), buf.size(), &got);
      total += got;
      if (total > f.uncompressed_size() + buf.size()) __builtin_trap();
      if (!s.ok()) break;
    }
    stream->Close().IgnoreError();
    std::string content;
    ReadEntry(f, &content, 1 << 20).IgnoreError();
  }
  return reader;
}

// The FSP carrier of the replies in the input. Each record is a control
// byte, a 16-bit length and the reply's bytes. Control bits: 1 makes the
// reply answer the request (key, sequence number and position copied), 2
// gives it the request's command, 4 sets a correct checksum, 8 stands for a
// wait that ended without an answer.
class ReplayCarrier : public FspCarrier {
 public:
  explicit ReplayCarrier(Input* in) : in_(in) {}
  FspStatus attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                    std::vector<uint8_t>* reply) override {
    uint8_t ctl = in_->Byte();
    if (in_->empty() || (ctl & 8)) {
      charge->addWait();
      return kNothing;
    }
    *reply = in_->Chunk();
    if (reply->size() >= kFspHeaderSize && request.size() >= kFspHeaderSize) {
      uint8_t* p = reply->data();
      if (ctl & 1) {
        std::copy(request.begin() + 2, request.begin() + 6, p + 2);
        std::copy(request.begin() + 8, request.begin() + 12, p + 8);
      }
      if (ctl & 2) p[0] = request[0];
      if (ctl & 4) p[1] = fspChecksum(p, reply->size(), false);
    }
    return kFspOk;
  }

 private:
  Input* in_;
};

class ReplayConnection : public FSPConnection {
 public:
  explicit ReplayConnection(Input* in) : carrier_(in) {
    transactor_.setClock([] { return int64_t{0}; });
    transactor_.setRandomSource([] { return uint16_t{0x1234}; });
  }
  void closeSession() override {}
  FspStatus openSession(const std::string&, const std::string&) override { return kFspOk; }
  void setDebug(int, const std::string&) override {}
  FspStatus transaction(fspPacket* reply, fspPacket request) override {
    return transactor_.run(&carrier_, reply, std::move(request));
  }

 private:
  ReplayCarrier carrier_;
  FspTransactor transactor_;
};

// What a readout asks of a device.
void DriveSession(FSPSession* session) {
  FSPEntry entry;
  session->fspStat("/ej/dat", &entry);
  FSPDir dir;
  session->fspGetDirlisting("/ej", &dir);
  std::vector<uint8_t> data;
  session->fspGetFile("/ej/a.bin", true, 0, &data);
  session->fspGetFile("/ej/b.bin", false, 0, &data);
  session->closeSession();
}

// The scripted library's answers. Each step is a wait status (0 done, 1
// timed out, else the byte), a request status byte and up to eight values:
// a type letter, a name and a text (length-prefixed), and a byte.
void ScriptLibrary(Input* in) {
  fake::Reset();
  while (!in->empty()) {
    fake::Step step;
    uint8_t wait = in->Byte();
    step.wait = wait == 0 ? 0 : wait == 1 ? kTrelvoStatusTimeout : wait;
    uint8_t status = in->Byte();
    step.status = status < 0xF0 ? 0 : status;
    size_t n = in->Byte() % 9;
    for (size_t i = 0; i < n && !in->empty(); ++i) {
      fake::Value v;
      v.type = static_cast<char>(in->Byte());
      v.name = in->Text();
      v.text = in->Text();
      v.byte = in->Byte();
      step.values.push_back(std::move(v));
    }
    fake::S().steps.push_back(std::move(step));
  }
}

template <typename Conn>
void DriveLibrary(std::unique_ptr<Conn> conn) {
  conn->transactor().setClock([] { return int64_t{0}; });
  conn->transactor().setRandomSource([] { return uint16_t{0x1234}; });
  auto shared = std::make_shared<std::unique_ptr<Conn>>(std::move(conn));
  FSPSession session([shared](int64_t) -> std::unique_ptr<FSPConnection> { return std::move(*shared); });
  if (session.openSession(kSessionPrinterLib, "10.1.2.3:6001", "") != kFspOk) return;
  DriveSession(&session);
}

}  // namespace

int ZipArchive(const uint8_t* data, size_t size) {
  Quiet();
  MemoryArchive archive(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<zip::Reader> reader = OpenAndReadAll(&archive);
  if (!reader) return 0;
  // Continuing an entry's deflated text: planned on whatever its data holds,
  // written only when the plan holds, and then read back whole.
  for (size_t i = 0; i < reader->files().size() && i < 4; i++) {
    const zip::File& f = reader->files()[i];
    zip::DeflateContinuation go_on;
    uint64_t keep = f.uncompressed_size() > 2 ? f.uncompressed_size() - 2 : 1;
    if (!go_on.Plan(f, keep).ok() || !go_on.Prepare("]}").ok()) continue;
    MemoryArchive out{std::string()};
    std::unique_ptr<zip::Writer> w = zip::NewWriter(&out);
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = std::string(1, 't');
    fh->Method = zip::kDeflate;
    fh->Flags = zip::kFlagDataDescriptor;
    Result<std::shared_ptr<zip::Sink>> e = w->CreateRaw(fh);
    uint32_t crc = 0;
    uint64_t text = 0;
    if (!e.ok() || !go_on.Write(e.value().get(), &crc, &text).ok()) continue;
    if (w->FinishRaw(crc, text).ok() && w->Close().ok()) OpenAndReadAll(&out);
  }
  // Appending: the writer reads the old directory again at Close and
  // writes a new one after one more entry.
  std::unique_ptr<zip::Writer> writer = reader->Append(&archive);
  Result<std::shared_ptr<zip::Sink>> sink = writer->Create("dodany.txt");
  if (sink.ok()) sink.value()->Write("abc", 3).IgnoreError();
  if (!writer->Close().ok()) return 0;
  writer.reset();
  reader.reset();
  OpenAndReadAll(&archive);
  return 0;
}

int FspReplies(const uint8_t* data, size_t size) {
  Quiet();
  Input in(data, size);
  // The codec alone on the whole input, then a session fed record by record.
  fspPacket packet;
  fromNetwork(&packet, data, size);
  FSPDir dir;
  ParseDirBlocks(std::vector<uint8_t>(data, data + size), 1 + (size % 1024), &dir);
  FSPSession session(
      [&in](int64_t) -> std::unique_ptr<FSPConnection> { return std::make_unique<ReplayConnection>(&in); });
  if (session.openSession(kSessionUdp, "127.0.0.1:21", "haslo") != kFspOk) return 0;
  DriveSession(&session);
  return 0;
}

int MediumDescriptor(const uint8_t* data, size_t size) {
  Quiet();
  std::vector<uint8_t> bytes(data, data + size);
  TrelvoDat dat;
  if (dat.FromByteArray(bytes)) {
    LogInfo(Format("Wolumin nr %u dla urządzenia o nr. unikatowym %s", dat.VolId, dat.Uniq.c_str()),
            {{"uniq", dat.Uniq}});
  }
  TrelvoDat old;
  if (old.FromByteArrayOldType(bytes)) LogInfo("Deskryptor", {{"uniq", old.Uniq}});
  Base32HexDecode(std::string(data, data + size)).IgnoreError();
  return 0;
}

int JsonRecords(const uint8_t* data, size_t size) {
  Quiet();
  std::string text(reinterpret_cast<const char*>(data), size);
  ConfigFile config;
  config.Decode(text).IgnoreError();
  ArchDeviceInfo info;
  if (info.FromJson(text).ok()) {
    ArchDeviceInfo again;
    if (!again.FromJson(info.ToJson("  ")).ok()) __builtin_trap();
  }
  FileDB db;
  if (db.FromJson(text).ok()) {
    db.remap();
    for (const FileDBItem& item : db.items()) db.Lookup(item.Filename);
    db.Record("nowy.bin", 1);
    FileDB again;
    if (!again.FromJson(db.ToJson()).ok()) __builtin_trap();
  }
  return 0;
}

int ErrorCatalogue(const uint8_t* data, size_t size) {
  Quiet();
  static const testing::TempDir dir;
  static const std::string path = dir.File("trv-fuzz.lng");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TrelvoErrorMessages messages;
  messages.LoadFromFile(path);
  for (const auto& [code, message] : messages.Errors) messages.ErrorForCode(code);
  messages.ErrorForCode(0);
  std::filesystem::remove(path);
  uint32_t code = 0;
  TrelvoErrorMessage message;
  ParseCatalogueLine(std::string(data, data + size), &code, &message);
  return 0;
}

int LibraryResponses(const uint8_t* data, size_t size) {
  Quiet();
  Input in(data, size);
  bool printer = (in.Byte() & 1) == 0;
  std::string raw(data, data + size);
  std::vector<uint8_t> bytes;
  HexDecode(raw, &bytes);
  HexNumberOrZero(raw);
  TrimResponseBuffer(raw.data(), raw.size());
  ScriptLibrary(&in);
  if (printer) {
    DriveLibrary(std::make_unique<FSPConnectionTrelvo>(fake::PrinterLibrary(), TrelvoErrorMessages()));
  } else {
    DriveLibrary(std::make_unique<FSPConnectionKelvra>(fake::CashRegisterLibrary(), TrelvoErrorMessages()));
  }
  fake::Reset();
  return 0;
}

int CommandLine(const uint8_t* data, size_t size) {
  Quiet();
  // Zero bytes separate the arguments.
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);

  OptionParser p;
  std::string rodzaj, parametry, oddaty, dodaty, poziomlogu;
  bool zakresdat = false, logkom = false;
  int64_t odnumeru = 0, donumeru = 0;
  p.AddString("rodzaj", &rodzaj, "SERIAL", "");
  p.AddString("parametry", &parametry, "COM1,9600,8,N,1,N", "");
  p.AddString("oddaty", &oddaty, "", "");
  p.AddString("dodaty", &dodaty, "", "");
  p.AddString("poziomlogu", &poziomlogu, "WARN", "");
  p.AddBool("zakresdat", &zakresdat, "");
  p.AddBool("logkom", &logkom, "");
  p.AddInt("odnumeru", &odnumeru, 0, "");
  p.AddInt("donumeru", &donumeru, 0, "");
  p.Parse(args);
  p.Defaults();

  for (const std::string& text : {parametry, oddaty, dodaty}) {
    ParseClockTextUTC(text).IgnoreError();
    SerialParamsValid(text);
    std::string params = text;
    CheckIpParams(&params).IgnoreError();
  }
  uint32_t level = 0;
  ParseLevelName(poziomlogu, &level);
  for (const std::string& a : args) {
    int64_t n = 0;
    bool b = false;
    ParseDecimalInt64(a, &n);
    ParseBoolText(a, &b);
    ProgramBaseName(a);
  }
  return 0;
}

namespace {

// Reads a stream to its end; true when it ends cleanly after `length`
// bytes.
bool ReadsWhole(zip::ReadCloser* stream, uint64_t length) {
  std::vector<char> buf(32 * 1024);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    Status s = stream->Read(buf.data(), buf.size(), &got);
    total += got;
    if (total > length) return false;
    if (s.IsEndOfData()) return total == length;
    if (!s.ok()) return false;
  }
}

// Counts what is written and drops it.
class CountingSink : public zip::Sink {
 public:
  Status Write(const void*, size_t n) override {
    count += n;
    return Status::OK();
  }
  uint64_t count = 0;
};

}  // namespace

int ZipScan(const uint8_t* data, size_t size) {
  Quiet();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  zip::StringReaderAt src(&bytes);
  int64_t n = static_cast<int64_t>(size);
  zip::EndRecords records;
  zip::ReadEndRecords(&src, n, &records).IgnoreError();
  zip::LocalScanner scanner(&src, n);
  zip::RawCopier copier;
  int64_t last = -1;
  for (;;) {
    zip::LocalEntry e;
    Status s = scanner.Next(&e);
    if (s.IsEndOfData()) break;
    if (!s.ok()) __builtin_trap();  // bytes in memory cannot fail to read
    // The scan moves forward and finds headers inside the bytes.
    if (e.offset <= last || e.offset + 4 > n) __builtin_trap();
    last = e.offset;
    if (!e.intact) continue;
    if (e.data < e.offset || e.end < e.data || e.end > n || (e.end_record_before >= e.offset)) __builtin_trap();
    const zip::FileHeader& h = e.header;
    std::unique_ptr<zip::ReadCloser> stream;
    if (!zip::OpenLocalEntry(&src, n, e, &stream).ok() || !ReadsWhole(stream.get(), h.UncompressedSize64)) {
      __builtin_trap();
    }
    CountingSink sink;
    if (!copier.Copy(&src, e.data, h.Method, h.CompressedSize64, h.UncompressedSize64, h.CRC32, &sink).ok() ||
        sink.count != h.CompressedSize64) {
      __builtin_trap();
    }
  }
  return 0;
}

int Rescue(const uint8_t* data, size_t size) {
  Quiet();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  zip::StringReaderAt src(&bytes);
  std::string out;
  zip::StringSink sink(&out);
  check::SalvageReport report;
  bool opened = false;
  Status s = check::SalvageEntries(
      &src, static_cast<int64_t>(size), "fuzz.zip",
      [&](zip::Sink** target) {
        opened = true;
        *target = &sink;
        return Status::OK();
      },
      &report);
  if (report.found + report.missing != report.whole + report.lost) __builtin_trap();
  if (report.lost != static_cast<int64_t>(report.lost_names.size())) __builtin_trap();
  // Nothing whole is the one way to fail in memory, and then nothing is written.
  if (!s.ok()) {
    if (opened || report.whole != 0) __builtin_trap();
    return 0;
  }
  if (report.whole != report.rescued + report.superseded || report.unconfirmed > report.rescued) __builtin_trap();

  // The new archive: every entry reads back whole, each name once.
  zip::StringReaderAt back(&out);
  Result<std::unique_ptr<zip::Reader>> r = zip::NewReader(&back, static_cast<int64_t>(out.size()));
  if (!r.ok() || !r.value()->ends_with_end_record()) __builtin_trap();
  const std::vector<zip::File>& files = r.value()->files();
  if (static_cast<int64_t>(files.size()) != report.rescued) __builtin_trap();
  std::vector<std::string_view> names;
  int64_t unconfirmed = 0;
  for (const zip::File& f : files) {
    names.push_back(f.name());
    if (f.name().rfind(check::kUnconfirmedFolder, 0) == 0) ++unconfirmed;
    std::unique_ptr<zip::ReadCloser> stream;
    if (!f.Open(&stream).ok() || !ReadsWhole(stream.get(), f.uncompressed_size())) __builtin_trap();
  }
  if (unconfirmed < report.unconfirmed) __builtin_trap();
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) __builtin_trap();
  for (const std::string& older : report.older_kept) {
    if (!std::binary_search(names.begin(), names.end(), std::string_view(older))) __builtin_trap();
  }
  return 0;
}

int ChildOutput(const uint8_t* data, size_t size) {
  Quiet();
  Input in(data, size);
  uint8_t columns = in.Byte();
  // Not installed as the process's Env: the console is handed it.
  testing::CaptureEnv env;
  fleet::FleetConsole console(&env, {"Kasa 1", "Kasa2"}, columns % 2 ? columns : 0);
  console.Started(0);
  while (!in.empty()) {
    uint8_t ctl = in.Byte();
    std::vector<uint8_t> piece = in.Chunk();
    console.Output(ctl & 1, ctl & 2 ? ChildStream::kStderr : ChildStream::kStdout,
                   std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (ctl & 4) console.Tick();
    if (fleet::TextWidth(console.ProgressLine()) >= (columns % 2 && columns > 1 ? columns : 80u)) __builtin_trap();
  }
  console.Ended(0, "gotowe");
  console.Ended(1, "błąd");
  console.Close();
  if (columns % 2 == 0) {
    // Redirected: whole lines only, each with its entry in front.
    std::string out = env.out() + env.err();
    if (out.find('\r') != std::string::npos) __builtin_trap();
    if (!out.empty() && out.back() != '\n') __builtin_trap();
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
      if (out.compare(at, 8, "Kasa 1: ") != 0 && out.compare(at, 7, "Kasa2: ") != 0) __builtin_trap();
    }
  }
  for (size_t d = 0; d < 2; ++d) {
    fleet::ChildEnd end;
    end.started = true;
    end.exit_code = d;
    end.progress = console.Progress(d);
    end.last_error_line = console.LastErrorLine(d);
    fleet::DeviceOutcome o = fleet::JudgeDevice("K", end, "");
    fleet::DeviceLine(o);
    std::vector<fleet::DeviceOutcome> all = {o, o};
    fleet::NoteSharedArchives(&all);
    fleet::SummaryLine(fleet::Summarize(all, 1000));
  }
  return 0;
}

const Target kTargets[] = {
    {"zip_archive", ZipArchive},
    {"fsp_replies", FspReplies},
    {"medium_descriptor", MediumDescriptor},
    {"json_records", JsonRecords},
    {"error_catalogue", ErrorCatalogue},
    {"library_responses", LibraryResponses},
    {"command_line", CommandLine},
    {"zip_scan", ZipScan},
    {"rescue", Rescue},
    {"child_output", ChildOutput},
    {nullptr, nullptr},
};

}  // namespace trv::fuzz
