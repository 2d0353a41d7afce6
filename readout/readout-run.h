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
#include "readout/arch-trelvo-dat.h"
#include "readout/archive-file.h"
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
  void LoadTimestamps(const zip::File& entry);
  void Select();
  // Reads the archive's entry of `name` into *item; false when there is none.
  bool FindArchived(std::string_view name, FileDirItem* item) const;
  bool SameVersion(const std::string& name, const FileDirItem& a, const FileDirItem& d);
  // The entry name of a device path: the journal's files go under the
  // volume's folder.
  std::string EntryName(std::string_view key) const;
  // Puts download_, selected in device_'s order, in the order of its names.
  void OrderDownloads();
  Status Steps();
  bool InterruptedRemovingNew();

  // arch-download.cc
  Status Download();
  Status WriteEmptyArchive();
  void FetchAndAppend(zip::Writer* w, const std::string& name, const FileDirItem& d, size_t index, size_t total);
  void WriteMetadata(zip::Writer* w);
  void logFailedDownload(const std::string& name);
  Status CloseArchive(zip::Writer* w);
  Status ArchiveWriteError(const Status& cause);

  void Print(const std::string& text);

  ReadoutParams p_;
  Env* env_;
  FSPSession session_;
  ArchiveFile archive_;
  std::unique_ptr<zip::FileReaderAt> src_;
  std::unique_ptr<zip::Reader> reader_;
  std::unique_ptr<zip::FileSink> sink_;

  FileDir device_;  // keyed by device path
  // The archive's entries (reader_->files()) by name, in byte order; of
  // equal names only the last.
  std::vector<uint32_t> archived_;
  mutable size_t next_archived_ = 0;  // where FindArchived looks first
  // What is to be downloaded: places in device_'s order, sorted by the
  // entry names (EntryName) the files get.
  std::vector<uint32_t> download_;
  FileDB db_;
  ArchDeviceInfo info_;
  TrelvoDat dat_;

  bool fmem_ = true;      // the fiscal memory was read
  bool journal_ = false;  // a descriptor was found and read: journal files are taken
  std::vector<std::string> failures_;
};

}  // namespace trv
