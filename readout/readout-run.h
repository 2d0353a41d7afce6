// The state of one readout, shared by the engine's two halves
// (arch-processor.cc: start to selection; arch-download.cc: download to
// summary). Internal to readout/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "fsp/fsp-proto.h"
#include "readout/arch-processor.h"
#include "readout/archive-file.h"
#include "readout/file-facts.h"
#include "readout/filedb.h"
#include "readout/zip-handler.h"
#include "zip/deflate-continue.h"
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
  void LoadTimestamps(const zip::File& entry);
  // Notes the archive's entry `name` (its uncompressed size, its directory
  // header at `pos`) in facts_ when a device file has that entry name;
  // *hint is FileDir::PlaceOf's.
  void NoteArchived(std::string_view name, uint64_t size, uint64_t pos, size_t* hint);
  // The place in device_ of the device file whose entry name is `name`;
  // false when there is none. *hint is FileDir::PlaceOf's.
  bool PlaceOfEntry(std::string_view name, size_t* place, size_t* hint) const;
  // Reads the archive's one timestamps.json into facts_'s element facts
  // when it can be matched without the database; false, with nothing kept,
  // when it is to be loaded into db_.
  bool ViewTimestamps(const zip::File& entry);
  // Records the timestamp a device file (its place and entry name) was
  // taken with, in db_ or, while the timestamps are viewed, in updates_.
  void RecordTimestamp(uint32_t place, const std::string& name, int64_t timestamp);
  // The updates of device files whose entry names have no element: the
  // elements they add, by place, in the order first recorded (the later of
  // two updates of one place standing).
  std::vector<std::pair<uint32_t, int64_t>> AddedElements() const;
  // The updates_ that change elements of the viewed entry, as (element
  // number, timestamp) in the order of the elements: found by reading the
  // entry again, before anything of the new text is written.
  Status ViewedChanges(std::vector<std::pair<uint64_t, int64_t>>* changed);
  // Writes timestamps.json as db_ would hold it: the viewed entry's
  // elements read again, with `changed` (ViewedChanges) applied and the
  // added elements behind them. Fails when the entry no longer reads whole.
  Status WriteViewedTimestamps(const std::vector<std::pair<uint64_t, int64_t>>& changed, zip::Sink* out);
  // The text that follows the viewed entry's last element when updates_
  // only add elements: those elements and the closing "]}".
  Status WriteAddedTimestamps(zip::Sink* out) const;
  // Adds the elements AddedElements gives to `json` and finishes it.
  Status FinishTimestamps(TimestampsJsonWriter* json) const;
  void Select();
  // The time of the archived entry whose facts are `facts`.
  TimePoint ArchivedModified(FileFacts facts) const;
  // Whether the archived entry (of `facts`) is the device file's
  // version by the timestamp database or, without one there, by its time.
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
  Status WriteTimestamps(zip::Writer* w);
  // Writes timestamps.json as the viewed entry's text continued, when
  // updates_ only add elements and everything the continuation takes has
  // been checked; false, with nothing written, when it is to be written
  // whole. *result is the writing's status, *spoilt whether a failure
  // came from the old entry after the new one was started.
  bool ContinueTimestamps(zip::Writer* w, Status* result, bool* spoilt);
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
  FileDB db_;
  // Names that db_ would match to one element though they differ (noted
  // only when some device path is not ASCII).
  RepairedNameClashes clashes_;
  // The database is not held when the archive's timestamps.json can be
  // matched to the listing as it streams by: viewed_ then holds that entry
  // (of viewed_elements_ elements), facts_ what it says of each device
  // file, and updates_ the timestamps recorded since, by place, in their
  // order.
  std::optional<zip::File> viewed_;
  uint64_t viewed_elements_ = 0;
  bool viewed_plain_names_ = false;  // each element's name is written as it is
  // How the viewed entry's text, up to its closing "]}", can be continued;
  // planned as the entry is read.
  zip::DeflateContinuation continuation_;
  std::vector<std::pair<uint32_t, int64_t>> updates_;
  ArchDeviceInfo info_;

  bool fmem_ = true;  // the fiscal memory was read
  // Why a descriptor that was listed could not be read ("" when it was, or
  // none was listed): the journal is left out and the run ends with an error.
  std::string descriptor_failure_;
  std::vector<std::string> failures_;
};

}  // namespace trv
