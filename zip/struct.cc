/*
 * Helpers for ZIP entry records: conversion between MS-DOS date/time fields and TimePoint,
 * file-mode bits derived from external attributes according to the creating host, a UTF-8 check
 * that decides whether a text needs the UTF-8 flag, and packing a FileHeader into a PackedHeader.
 * PackHeader appends its texts to a shared string in the same order the PackedHeader accessors
 * read them back.
 */
#include "zip/struct.h"

namespace trv {
namespace zip {

TimePoint MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time) {
  // Date bits: day in the low 5, month in the next 4, year minus 1980 in the top 7. Time bits:
  // seconds halved in the low 5, then 6 for minutes and 5 for hours. For example, date 0x5021
  // gives year 40+1980=2020, month (0x281&0xf)=1 and day 1.
  return TimePoint::FromCivil((dos_date >> 9) + 1980, (dos_date >> 5) & 0xf, dos_date & 0x1f, dos_time >> 11,
                              (dos_time >> 5) & 0x3f, (dos_time & 0x1f) * 2, 0, Zone::UTC());
}

void TimeToMsDosTime(const TimePoint& t, uint16_t* dos_date, uint16_t* dos_time) {
  Civil c = t.ToCivil();
  *dos_date = static_cast<uint16_t>(c.day + (c.month << 5) + ((c.year - 1980) << 9));
  *dos_time = static_cast<uint16_t>(c.second / 2 + (c.minute << 5) + (c.hour << 11));
}

TimePoint FileHeader::ModTime() const { return MsDosTimeToTime(ModifiedDate, ModifiedTime); }

void FileHeader::SetModTime(const TimePoint& t) {
  // Storing the UTC instant first makes ToCivil yield UTC fields, matching ModTime, which reads
  // them back as UTC.
  Modified = t.UTC();
  TimeToMsDosTime(Modified, &ModifiedDate, &ModifiedTime);
}

namespace {

uint32_t UnixModeToMode(uint32_t m) {
  uint32_t mode = m & kModePerm;
  // The file-type nibble of a Unix mode; the permission bits were kept above.
  switch (m & 0xf000) {
    case 0x6000:
      mode |= kModeDevice;
      break;
    case 0x2000:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case 0x4000:
      mode |= kModeDir;
      break;
    case 0x1000:
      mode |= kModeNamedPipe;
      break;
    case 0xa000:
      mode |= kModeSymlink;
      break;
    case 0xc000:
      mode |= kModeSocket;
      break;
    default:
      break;  // 0x8000, a regular file, has no flag
  }
  if (m & 0x800) mode |= kModeSetuid;
  if (m & 0x400) mode |= kModeSetgid;
  if (m & 0x200) mode |= kModeSticky;
  return mode;
}

uint32_t MsDosModeToMode(uint32_t m) {
  // MS-DOS attribute 0x10 marks a folder. The read-only bit 0x01 clears the write bits, so a
  // read-only file gets 0444.
  uint32_t mode = (m & 0x10) ? (kModeDir | 0777) : 0666;
  if (m & 0x01) mode &= ~uint32_t{0222};
  return mode;
}

}  // namespace

uint32_t FileHeader::Mode() const {
  uint32_t mode = 0;
  // The host is the high byte of the version made by; any other host leaves the mode 0 unless the
  // name ends in a slash.
  switch (CreatorVersion >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX:
      mode = UnixModeToMode(ExternalAttrs >> 16);
      break;
    case kCreatorNTFS:
    case kCreatorVFAT:
    case kCreatorFAT:
      mode = MsDosModeToMode(ExternalAttrs);
      break;
    default:
      break;
  }
  if (!Name.empty() && Name.back() == '/') mode |= kModeDir;
  return mode;
}

namespace {

// Decodes one character at s[i]; *size is the bytes taken. Returns -1 for
// an invalid sequence (size 1), a surrogate or a value above 0x10FFFF.
int32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  *size = 1;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  int need;
  int32_t r, min;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, r = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, r = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The lead byte needs `need` continuation bytes after it.
  if (left < static_cast<size_t>(need) + 1) return -1;
  for (int k = 1; k <= need; k++) {
    if ((p[k] & 0xc0) != 0x80) return -1;
    r = (r << 6) | (p[k] & 0x3f);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return -1;
  *size = need + 1;
  return r;
}

}  // namespace

void DetectUTF8(std::string_view s, bool* valid, bool* require) {
  *valid = true;
  *require = false;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    int32_t r = DecodeRune(s, i, &size);
    i += size;
    // Most single-byte encodings agree with ASCII in this range; 0x7E and
    // 0x5C differ in EUC-KR and Shift-JIS.
    if (r < 0x20 || r > 0x7d || r == 0x5c) {
      // An invalid sequence ends the scan with both results false, even if an earlier character
      // already required UTF-8.
      if (r < 0) {
        *valid = false;
        *require = false;
        return;
      }
      *require = true;
    }
  }
}

void PackHeader(const FileHeader& fh, uint64_t offset, std::string* text, PackedHeader* p) {
  p->compressed64 = fh.CompressedSize64;
  p->uncompressed64 = fh.UncompressedSize64;
  p->offset = offset;
  // The offset is taken before appending, so the Name accessor finds the name where it starts.
  p->text = text->size();
  p->name_len = static_cast<uint32_t>(fh.Name.size());
  p->extra_len = static_cast<uint32_t>(fh.Extra.size());
  p->comment_len = static_cast<uint32_t>(fh.Comment.size());
  p->crc32 = fh.CRC32;
  p->compressed = fh.CompressedSize;
  p->uncompressed = fh.UncompressedSize;
  p->external_attrs = fh.ExternalAttrs;
  p->creator = fh.CreatorVersion;
  p->reader = fh.ReaderVersion;
  p->flags = fh.Flags;
  p->method = fh.Method;
  p->mod_time = fh.ModifiedTime;
  p->mod_date = fh.ModifiedDate;
  p->non_utf8 = fh.NonUTF8;
  text->append(fh.Name).append(fh.Extra).append(fh.Comment);
}

}  // namespace zip
}  // namespace trv
