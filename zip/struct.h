// The records of a ZIP archive and the small interfaces the archive code
// reads from and writes to.
//
// FileHeader describes one entry as the central directory lists it. The
// reader fills it; the writer fills the MS-DOS fields, the extended
// timestamp, the sizes and the CRC-32 of the entries it writes. The byte
// source and the sink are what the archive code sees of a file: an archive
// is read by position and written as one stream, never sought back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "common/timepoint.h"

namespace trv {
namespace zip {

// Compression methods.
constexpr uint16_t kStore = 0;
constexpr uint16_t kDeflate = 8;

// Bits of an entry's general purpose flags.
constexpr uint16_t kFlagEncrypted = 0x1;
constexpr uint16_t kFlagDataDescriptor = 0x8;  // CRC-32 and sizes follow the data
constexpr uint16_t kFlagPatched = 0x20;        // compressed patched data
constexpr uint16_t kFlagStrongEncryption = 0x40;
constexpr uint16_t kFlagUTF8 = 0x800;  // name and comment are UTF-8

// Record signatures and fixed sizes.
constexpr uint32_t kFileHeaderSignature = 0x04034b50;
constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
constexpr uint32_t kDirectory64LocSignature = 0x07064b50;
constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr size_t kFileHeaderLen = 30;
constexpr size_t kDirectoryHeaderLen = 46;
constexpr size_t kDirectoryEndLen = 22;
constexpr size_t kDirectory64LocLen = 20;
constexpr size_t kDirectory64EndLen = 56;
constexpr size_t kDataDescriptorLen = 16;
constexpr size_t kDataDescriptor64Len = 24;

// Extra-data field tags.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kNtfsExtraId = 0x000a;
constexpr uint16_t kUnixExtraId = 0x000d;
constexpr uint16_t kExtTimeExtraId = 0x5455;
constexpr uint16_t kInfoZipUnixExtraId = 0x5855;

// Creating hosts (high byte of the version made by).
constexpr uint8_t kCreatorFAT = 0;
constexpr uint8_t kCreatorUnix = 3;
constexpr uint8_t kCreatorNTFS = 11;
constexpr uint8_t kCreatorVFAT = 14;
constexpr uint8_t kCreatorMacOSX = 19;

constexpr uint16_t kZipVersion20 = 20;
constexpr uint16_t kZipVersion45 = 45;
constexpr uint32_t kUint16Max = 0xffff;
constexpr uint32_t kUint32Max = 0xffffffff;

// Bits of the value FileHeader::Mode returns: permissions in the low nine
// bits, the rest flags.
constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;
constexpr uint32_t kModePerm = 0777;

// One entry of an archive.
struct FileHeader {
  std::string Name;  // bytes as stored; "/" separates folders
  std::string Comment;
  bool NonUTF8 = false;  // name and comment are known not to be UTF-8
  uint16_t CreatorVersion = 0;
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  TimePoint Modified;         // zero when unknown
  uint16_t ModifiedTime = 0;  // MS-DOS time
  uint16_t ModifiedDate = 0;  // MS-DOS date
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;    // as stored; 0xFFFFFFFF when zip64 applies
  uint32_t UncompressedSize = 0;  // as stored; 0xFFFFFFFF when zip64 applies
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  std::string Extra;  // extra data as stored in the central directory
  uint32_t ExternalAttrs = 0;

  // The MS-DOS date and time fields as a UTC time, ignoring Modified.
  TimePoint ModTime() const;
  // Sets Modified to the instant of t in UTC and the MS-DOS fields from its
  // UTC calendar fields.
  void SetModTime(const TimePoint& t);
  // File-mode bits (kMode*) from the external attributes and the name.
  uint32_t Mode() const;
  // True when either size needs the zip64 form.
  bool IsZip64() const { return CompressedSize64 >= kUint32Max || UncompressedSize64 >= kUint32Max; }
};

// The MS-DOS date and time as a UTC time; out-of-range fields roll over.
TimePoint MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time);
// The calendar fields of t, in t's own zone, as MS-DOS date and time.
void TimeToMsDosTime(const TimePoint& t, uint16_t* dos_date, uint16_t* dos_time);

// Whether s is valid UTF-8 and whether it holds a character outside the
// range that single-byte encodings share with ASCII (below 0x20, above
// 0x7D, or the backslash). An invalid sequence gives (false, false).
void DetectUTF8(std::string_view s, bool* valid, bool* require);

// An entry's directory record in a compact form: its fixed fields, its
// local header's position and where its texts (name, extra data and comment,
// one after another) start in a text that many records share. This is how
// an opened archive and a writer keep their entries.
struct PackedHeader {
  uint64_t compressed64 = 0, uncompressed64 = 0;
  uint64_t offset = 0;  // of the local header
  uint64_t text = 0;
  uint32_t name_len = 0, extra_len = 0, comment_len = 0;
  uint32_t crc32 = 0, compressed = 0, uncompressed = 0, external_attrs = 0;
  uint16_t creator = 0, reader = 0, flags = 0, method = 0, mod_time = 0, mod_date = 0;
  uint16_t disk = 0;  // the disk on which the entry starts, as the directory gives it
  bool non_utf8 = false;

  // The texts, in `text` (the shared text the record points into).
  std::string_view Name(std::string_view text) const { return text.substr(this->text, name_len); }
  std::string_view Extra(std::string_view text) const { return text.substr(this->text + name_len, extra_len); }
  std::string_view Comment(std::string_view text) const {
    return text.substr(this->text + name_len + extra_len, comment_len);
  }
  bool IsZip64() const { return compressed64 >= kUint32Max || uncompressed64 >= kUint32Max; }
};

// Packs fh, whose local header is at `offset`, appending its texts to *text.
void PackHeader(const FileHeader& fh, uint64_t offset, std::string* text, PackedHeader* p);

// Bytes read by position. A read that reaches the end of the data returns
// OK with *got < n; any other short read carries an error.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
};

// A sequential byte sink: writes all n bytes or returns an error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(const void* buf, size_t n) = 0;
};

// A stream of bytes. Read places up to n bytes in buf and sets *got. It
// returns OK while data may follow, Status::EndOfData() at the end (possibly
// together with the last bytes), or an error (possibly with bytes).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Status Read(void* buf, size_t n, size_t* got) = 0;
  virtual Status Close() = 0;
};

// A sink that must be closed to finish its output.
class WriteCloser : public Sink {
 public:
  virtual Status Close() = 0;
};

}  // namespace zip
}  // namespace trv
