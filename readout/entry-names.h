// How an archive names what it keeps of a device: the entry name of each
// device file, the device file an entry name stands for, the volume of a
// journal entry, the document number a journal name gives and the file name
// of an automatically named archive. The readout and journcheck's count of
// the journal read names with these same functions, so that both agree on
// which document a name is.
//
// The electronic journal's files (device paths beginning with "EJ0") are
// kept under the folder of the medium's volume ("<volume>/EJ0/..."), every
// other file under its device path. No device path begins with a digit, so
// the two kinds of names never meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trv {

// True for a device path of the electronic journal.
bool IsJournalPath(std::string_view path);

// The entry names of one readout's device files.
class EntryNames {
 public:
  // The journal of volume `volume` is taken: its files are named under
  // "<volume>/". Until then a journal path is named under "0/" and no entry
  // name stands for one.
  void TakeJournal(uint32_t volume);
  // Whether the journal's files are taken.
  bool journal() const { return journal_; }

  // The entry name of the device path `path`, in *name (replacing what it
  // held, so that a caller naming many files reuses one buffer).
  void Name(std::string_view path, std::string* name) const;
  std::string Name(std::string_view path) const;
  // The device path, in *path (a part of `name`), of the file of this
  // readout whose entry name is `name`; false when no device file of this
  // readout can have that entry name.
  bool PathOf(std::string_view name, std::string_view* path) const;

 private:
  std::string folder_ = "0/";  // "<volume>/"
  bool journal_ = false;
};

// The volume number of a journal entry name ("<number>/EJ0/..."); false
// for names outside the volume folders.
bool VolumeOf(std::string_view name, int64_t* volume);

// The folder of the journal's documents in a device path; an archive entry
// name holds it behind its volume folder ("7/EJ0/DOC/00000005.XML").
inline constexpr std::string_view kDocumentFolder = "EJ0/DOC/";

// The document number of a journal entry name: the text after the last "/",
// cut before its first ".", without leading zeros, read as a signed 64-bit
// decimal number. False when nothing reads as a number.
bool DocumentNumber(std::string_view name, int64_t* number);

// The file name of an automatically named archive: the unique number with
// every space turned into "_", and ".zip".
std::string ArchiveFileName(const std::string& uniq);

}  // namespace trv
