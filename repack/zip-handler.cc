#include "repack/zip-handler.h"

#include <memory>
#include <vector>

#include "common/archive-lock.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/pending-target.h"
#include "platform/env-wrapper.h"
#include "platform/env.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv::repack {

namespace {

// Entries whose declared size is below this are stored, the rest deflated.
constexpr uint64_t kStoreBelow = 100;
// The copy buffer between an entry's stream and the target entry.
constexpr size_t kCopyBufferSize = 64 * 1024;

// The parts joined by single blanks and closed by a line feed.
std::string JoinLine(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const std::string& p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out + "\n";
}

// Logs a failure of one of the archive files and makes the error returned
// to the caller: label, path, " : " and the cause.
Status ArchiveError(const char* label, const std::string& path, const Status& cause) {
  LogError(cause.message(), {{"archive", path}});
  return Status::Error(JoinLine({label, path, " : ", cause.message()}));
}

// Opens an archive read-only under the lock a readout takes on it; an error
// naming the archive when another run holds it. NotFound when it is gone.
Status OpenLockedArchive(const std::string& path, std::unique_ptr<File>* f) {
  bool in_use = false;
  Status s = OpenLocked(Env::Default(), path, OpenMode::kRead, f, &in_use);
  if (s.IsNotFound()) return s;
  if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum : ", path, s);
  if (in_use) {
    std::string text = ArchiveInUseText(path);
    LogError(text, {{"archive", path}});
    return Status::Error(text);
  }
  return Status::OK();
}

// The source's newest end record is cut short or claims bytes that are not
// there: the directory found is an earlier one, and a copy of it would drop
// the newest entries without a word. Nothing is copied.
Status DamagedEnd(const std::string& source, const zip::Reader& r) {
  std::string text = "Archiwum źródłowe " + source +
                     " jest uszkodzone: nie kończy się zapisem końca katalogu (koniec pliku jest ucięty lub "
                     "uszkodzony), więc katalog może pomijać najnowsze pliki. Kopii nie zapisano; odzyskaj archiwum "
                     "poleceniem: journcheck -odzyskaj " +
                     source + " NOWE.zip";
  LogError(text, {{"archive", source}, {"size", r.size()}, {"directoryEnd", r.end_record_end()}});
  return Status::Error(text);
}

struct Counters {
  int64_t total = 0;
  int64_t ok = 0;
  int64_t errors = 0;
};

// Copies the stream into the sink until its end; *written counts the bytes
// that reached the sink. Returns the stream's or the sink's error.
Status Pump(zip::ReadCloser* in, zip::Sink* out, std::vector<char>* buf, int64_t* written) {
  for (;;) {
    size_t got = 0;
    Status r = in->Read(buf->data(), buf->size(), &got);
    if (got > 0) {
      Status w = out->Write(buf->data(), got);
      if (!w.ok()) return w;
      *written += static_cast<int64_t>(got);
    }
    if (r.IsEndOfData()) return Status::OK();
    if (!r.ok()) return r;
  }
}

// Discards what a stream gives, up to its end.
class NullSink : public zip::Sink {
 public:
  Status Write(const void*, size_t) override { return Status::OK(); }
};

// Reads the entry whole, as the copy will, and returns why it cannot be:
// *opened tells whether it opened at all, *readable how many of its bytes
// came before the failure.
Status ReadWhole(const zip::File& f, std::vector<char>* buf, bool* opened, int64_t* readable) {
  *opened = false;
  *readable = 0;
  if (f.flags() & zip::kFlagEncrypted) return Status::Error("dane zaszyfrowane");
  std::unique_ptr<zip::ReadCloser> in;
  Status s = f.Open(&in);
  if (!s.ok()) return s;
  *opened = true;
  NullSink null;
  s = Pump(in.get(), &null, buf, readable);
  in->Close().IgnoreError();  // the source is only read; Pump's status tells
  return s;
}

// Copies an entry that cannot be read whole as it is stored: its compressed
// bytes, method, flags, MS-DOS time, CRC-32 and sizes as in the source, so
// that every reader finds the same damage and no byte is lost. Only an error
// of the target or of reading the source's bytes is returned.
Status CopyRaw(const zip::File& f, const zip::FileHeader& src, zip::Writer* w, std::vector<char>* buf) {
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = src.Name;
  fh->Comment = src.Comment;
  fh->NonUTF8 = src.NonUTF8;
  fh->CreatorVersion = src.CreatorVersion;
  fh->ReaderVersion = src.ReaderVersion;
  fh->Flags = src.Flags;
  fh->Method = src.Method;
  fh->ModifiedTime = src.ModifiedTime;
  fh->ModifiedDate = src.ModifiedDate;
  fh->CRC32 = src.CRC32;
  fh->CompressedSize64 = src.CompressedSize64;
  fh->UncompressedSize64 = src.UncompressedSize64;
  fh->Extra = src.Extra;
  fh->ExternalAttrs = src.ExternalAttrs;
  Result<std::shared_ptr<zip::Sink>> sink = w->CreateRaw(fh);
  if (!sink.ok()) return sink.status();
  std::unique_ptr<zip::ReadCloser> in;
  // A local header that cannot be read leaves no data to carry over: the
  // entry stays with its CRC-32 and size and no bytes, still damaged.
  if (!f.OpenRaw(&in).ok()) return Status::OK();
  int64_t written = 0;
  Status s = Pump(in.get(), sink.value().get(), buf, &written);
  in->Close().IgnoreError();  // the source is only read; Pump's status tells
  return s;
}

// A read of the source that failed: no damage of the archive, and no copy
// of it can be trusted.
Status SourceReadError(const std::string& source, const Status& cause) {
  std::string text = "Błąd odczytu archiwum źródłowego " + source + ": " + cause.message() +
                     ". To błąd odczytu pliku (dysku lub udziału sieciowego), nie uszkodzenie danych archiwum; kopii "
                     "nie zapisano. Sprawdź dysk lub połączenie i uruchom journrezip ponownie";
  LogError(text, {{"archive", source}, {"error", cause.message()}});
  return Status::Error(text);
}

// Copies one source entry into a new target entry, counting the outcome.
// An intact entry is decompressed and compressed afresh; one that cannot be
// read whole is carried over raw (CopyRaw) and counted as an error. Returns
// an error only when the copy cannot go on: the source's file gave a read
// error (`source_file` noted it: what the entry looked like then tells
// nothing), or the source's bytes or the target failed where nothing in
// the entry explains it.
Status CopyEntry(const zip::File& f, const ReadErrorNotingFile& source_file, zip::Writer* w, bool progress,
                 std::vector<char>* buf, Counters* c) {
  // Decoded for this entry alone: the source's entries stay packed.
  const zip::FileHeader src = f.CopyHeader();
  bool opened = false;
  int64_t readable = 0;
  Status damage = ReadWhole(f, buf, &opened, &readable);
  if (!source_file.read_error().ok()) return source_file.read_error();
  if (!damage.ok()) {
    // sizeWritten: the bytes the entry gives before it fails.
    if (!opened) {
      LogWarning("Nie można otworzyć pliku", {{"filename", src.Name}});
    } else {
      LogWarning("Dane pobrania",
                 {{"filename", src.Name}, {"sizeExpected", src.UncompressedSize64}, {"sizeWritten", readable}});
    }
    LogWarning("Plik skopiowano bez rozpakowania, z danymi jak w źródle",
               {{"filename", src.Name}, {"error", damage.message()}});
    ++c->errors;
    return CopyRaw(f, src, w, buf);
  }

  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = src.Name;
  fh->Method = src.UncompressedSize64 < kStoreBelow ? zip::kStore : zip::kDeflate;
  fh->SetModTime(src.Modified);
  Result<std::shared_ptr<zip::Sink>> sink = w->CreateHeader(fh);
  if (!sink.ok()) {
    LogWarning("Nie można utworzyć nagłówka ZIP", {{"filename", src.Name}});
    ++c->errors;
    return Status::OK();
  }
  std::unique_ptr<zip::ReadCloser> in;
  Status s = f.Open(&in);
  int64_t written = 0;
  if (s.ok()) {
    s = Pump(in.get(), sink.value().get(), buf, &written);
    in->Close().IgnoreError();  // the source is only read; Pump's status tells
    in.reset();                 // the entry's decompressor goes back before the next entry
  }
  // The entry read whole a moment ago: a failure now is one of the files,
  // and what was written cannot stand for the entry.
  if (!s.ok()) {
    LogWarning("Dane pobrania",
               {{"filename", src.Name}, {"sizeExpected", src.UncompressedSize64}, {"sizeWritten", written}});
    return s;
  }
  ++c->ok;
  if (progress && c->ok % 100 == 0) {
    Env::Default()->WriteStdout("Wykonano: " + std::to_string(c->ok) + " z " + std::to_string(c->total) +
                                std::string(12, ' ') + "\r");
  }
  return Status::OK();
}

// The line that tells the user that the copy is whole but some of its
// entries are not readable, as they were not in the source.
std::string DamageSummary(const std::string& target, const Counters& c) {
  return "Nie odczytano w całości plików z archiwum źródłowego: " + std::to_string(c.errors) + " z " +
         std::to_string(c.total) +
         " (dane uszkodzone, zaszyfrowane lub nieobsługiwana metoda kompresji). Skopiowano je bez zmian, z sumą "
         "kontrolną i rozmiarami jak w źródle, więc uszkodzenie pozostaje widoczne; pozostałe pliki skopiowano "
         "poprawnie. Archiwum docelowe zapisano w całości: " +
         target + "\n";
}

// The line that tells the user that a copy carrying damaged entries was
// not put in place of the existing target.
std::string DamageKeptTarget(const std::string& source, const std::string& target, const Counters& c) {
  return "Nie odczytano w całości plików z archiwum źródłowego: " + std::to_string(c.errors) + " z " +
         std::to_string(c.total) +
         " (dane uszkodzone, zaszyfrowane lub nieobsługiwana metoda kompresji). Kopia z uszkodzonymi plikami nie "
         "zastępuje istniejącego archiwum: archiwum docelowe " +
         target +
         " pozostawiono bez zmian i niczego nie zapisano w jego miejsce. Sprawdź archiwum źródłowe: journcheck " +
         source + "\n";
}

// The write of the target failed: both log lines and the error returned.
Status WriteFailed(const std::string& target, const Status& cause) {
  LogError(cause.message());
  LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", cause.message()}});
  return Status::Error(JoinLine({"Zapis archiwum nie powiódł się: ", cause.message()}));
}

}  // namespace

Status ProcessZIP(const std::string& source, const std::string& target, bool overwrite, bool progress) {
  Env* env = Env::Default();

  // 1. The target: an existing one is replaced only by a complete copy.
  bool target_exists = false;
  Status s = CheckTarget(target, overwrite, &target_exists);
  if (!s.ok()) return s;

  if (progress) env->WriteStdout("Otwieram archiwum" + std::string(16, ' ') + "\r");

  // 2-4. The source, and a temporary file for the new archive. Both the
  // source and an existing target are locked as a readout locks them: a
  // readout that is appending to either is never read half-way or replaced
  // under it, and none starts on them until the copy is in place.
  std::unique_ptr<File> opened;
  s = OpenLockedArchive(source, &opened);
  if (s.IsNotFound()) return ArchiveError("Nie można otworzyć pliku archiwum : ", source, s);
  if (!s.ok()) return s;
  // A read that fails is told from damage: it fails the copy.
  auto src = std::make_unique<ReadErrorNotingFile>(std::move(opened));
  // An existing target is replaced only while it is held: no readout is
  // appending to it when it goes. One that went away meanwhile is no longer
  // to be replaced: the copy then takes only a free name.
  std::unique_ptr<File> old_target;
  if (target_exists) {
    s = OpenLockedArchive(target, &old_target);
    if (s.IsNotFound()) target_exists = false;
    if (!s.ok() && !s.IsNotFound()) return s;
  }
  uint64_t src_size = 0;
  s = src->Size(&src_size);
  if (!s.ok()) return ArchiveError("Nie można odczytać metadanych pliku archiwum: ", source, s);
  PendingTarget pending(target);
  s = pending.Create();
  if (!s.ok()) return ArchiveError("Nie można utworzyć pliku archiwum : ", target, s);

  zip::FileSink sink(pending.file());
  std::unique_ptr<zip::Writer> writer = zip::NewWriter(&sink);
  env->WriteStdout("Odczytuję zawartość pliku archiwum: " + source + "\n");

  zip::FileReaderAt src_at(src.get());
  Result<std::unique_ptr<zip::Reader>> reader = zip::NewReader(&src_at, static_cast<int64_t>(src_size));
  if (!src->read_error().ok()) return SourceReadError(source, src->read_error());
  if (!reader.ok()) return ArchiveError("Nie można odczytać zawartości archiwum: ", source, reader.status());
  if (!reader.value()->ends_with_end_record()) return DamagedEnd(source, *reader.value());

  // 5. Every listed entry, in directory order.
  Counters c;
  const std::vector<zip::File>& files = reader.value()->files();
  c.total = static_cast<int64_t>(files.size());
  std::vector<char> buf(kCopyBufferSize);
  for (const zip::File& f : files) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    s = CopyEntry(f, *src, writer.get(), progress, &buf, &c);
    if (!src->read_error().ok()) return SourceReadError(source, src->read_error());
    if (!s.ok()) return WriteFailed(target, s);
  }

  // 6. The directory, the data on disk, then the target's name.
  if (progress) env->WriteStdout("Zamykam archiwum" + std::string(16, ' ') + "\n");
  s = writer->Close();
  writer.reset();
  if (s.ok()) s = pending.Finish();
  if (!s.ok()) return WriteFailed(target, s);
  // A copy that carries damaged entries never takes the place of an
  // existing archive: that one may be the last good copy of them.
  if (c.errors > 0 && target_exists) {
    pending.Discard();
    LogError("Kopia z uszkodzonymi plikami nie zastąpiła archiwum docelowego",
             {{"filename", target}, {"total", c.total}, {"ok", c.ok}, {"errors", c.errors}});
    return Status::Error(DamageKeptTarget(source, target, c));
  }
  if (!target_exists) {
    // Never over a file that appeared meanwhile (a first readout's new
    // archive, another copy).
    s = pending.Place();
    if (s.IsExists()) {
      pending.Discard();
      std::string text = "Plik docelowy " + target +
                         " pojawił się w trakcie kopiowania i pozostawiono go bez zmian; kopii nie zapisano";
      LogError(text, {{"filename", target}});
      return Status::Error(text);
    }
    // In place, but its folder not on disk: the copy is whole, the run fails.
    if (!s.ok() && pending.placed()) return s;
    if (!s.ok()) return WriteFailed(target, s);
  } else {
    s = pending.Replace();
    if (!s.ok() && !pending.placed() && old_target) {
      // Some systems refuse to replace a file that is open, even by us: let
      // go of the old target and replace it at once.
      old_target->Close().IgnoreError();  // the second Replace's status decides
      old_target.reset();
      s = pending.Replace();
    }
    if (!s.ok() && pending.placed()) return s;
    if (!s.ok()) {
      LogWarning(Format("Failed to remove file: %s", target.c_str()));
      return s;
    }
  }
  LogInfo("Zakończono kopiowanie", {{"filename", target}, {"total", c.total}, {"ok", c.ok}, {"errors", c.errors}});
  if (c.errors > 0) return Status::Error(DamageSummary(target, c));
  return Status::OK();
}

}  // namespace trv::repack
