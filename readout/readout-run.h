// The state of one readout, shared by the engine's two halves
// (arch-processor.cc: start to selection; arch-download.cc: download to
// summary). Internal to readout/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "fsp/fsp-proto.h"
#include "readout/arch-processor.h"
#include "readout/archive-file.h"
#include "readout/file-facts.h"
#include "readout/filedb.h"
#include "readout/zip-handler.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {

class ReadoutRun {
 public:
  ReadoutRun(const ReadoutParams& params, const FSPTransportFactory& factory, Env* env);
  Status Run();

 private:
  // arch-processor.cc
  Status Start();
  Status Walk();
  Status Medium();
  Status ReadDescriptor(const std::string& path);
  Status OpenArchive();
  Status ScanArchive();
  Status CheckDeviceJson(const zip::File& entry);
  // Notes the archive's entry `name` (its uncompressed size, its directory
  // header at `pos`) in facts_ when a device file has that entry name;
  // *hint is FileDir::PlaceOf's.
  void NoteArchived(std::string_view name, uint64_t size, uint64_t pos, size_t* hint);
  void Select();
  // The time of the archived entry whose facts are `facts`.
  TimePoint ArchivedModified(FileFacts facts) const;
  // Whether the archived entry (of `facts`) is the device file's version
  // by its timestamp in timestamps.json or, without one there, by its time
  // (which, when it agrees, is then recorded).
  bool SameVersion(const std::string& name, uint32_t place, FileFacts facts, const FileDirItem& d);
  // Puts download_, selected in device_'s order, in the order of its names.
  void OrderDownloads();
  Status Steps();
  bool InterruptedRemovingNew();

  // arch-download.cc
  Status Download();
  Status WriteEmptyArchive();
  void FetchAndAppend(zip::Writer* w, uint32_t place, size_t index, size_t total);
  // Writes device.json and timestamps.json. A timestamps.json that fails
  // before its entry is started is left out (the archive keeps the one it
  // had) and counted as a failed write; one that fails part-way because the
  // old entry no longer reads cannot stand: the error returned says so, and
  // the append is to be undone.
  Status WriteMetadata(zip::Writer* w);
  void logFailedDownload(const std::string& name);
  Status CloseArchive(zip::Writer* w);
  // How a run that got as far as the archive ends: the failure summary,
  // the journal left out, the interruption, or success.
  Status Outcome();
  Status ArchiveWriteError(const Status& cause);

  void Print(const std::string& text);

  ReadoutParams p_;
  Env* env_;
  FSPSession session_;
  ArchiveFile archive_;
  std::unique_ptr<zip::FileReaderAt> src_;
  std::unique_ptr<zip::FileSink> sink_;
  // The existing archive was read: writing continues it (its first
  // archive_size_ bytes), its directory read again at the end.
  bool appending_ = false;
  int64_t archive_size_ = 0;

  FileDir device_;    // keyed by device path
  EntryNames names_;  // their entry names: the journal's once its descriptor is read
  // Per device file (its place in device_'s order), what the archive holds
  // under its entry name: empty for a new archive.
  std::vector<FileFacts> facts_;
  // What is to be downloaded: places in device_'s order, sorted by the
  // entry names the files get.
  std::vector<uint32_t> download_;
  // What timestamps.json says of the device files, and what is recorded.
  ReadoutTimestamps timestamps_;
  ArchDeviceInfo info_;

  bool fmem_ = true;  // the fiscal memory was read
  // Why a descriptor that was listed could not be read ("" when it was, or
  // none was listed): the journal is left out and the run ends with an error.
  std::string descriptor_failure_;
  std::vector<std::string> failures_;
};

}  // namespace trv
