// The one interface to what differs between Linux and Windows.
//
// Everything outside platform/ reaches files, sockets, clocks, the console,
// the random source, the local zone, the executable's path and dynamic
// libraries through Env. Paths are UTF-8 everywhere; the Windows side
// converts them to UTF-16 and uses the wide functions. Tests may install
// their own Env (Env::SetDefaultForTest) to replace time, files or sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/child-process.h"

namespace trv {

// Identity of a file on its volume, for telling whether two paths name one file.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

// An open file with a 64-bit position. Reads by position do not move the
// sequential position used by Write.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset into buf; *got < n only at the end of the
  // file (Status OK) or on an error.
  virtual Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at the current position and advances it.
  virtual Status Write(const void* buf, size_t n) = 0;
  virtual Status Seek(uint64_t offset) = 0;
  // Moves the position to the end and returns it.
  virtual Status SeekEnd(uint64_t* pos) = 0;
  virtual Status Size(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual Status Sync() = 0;
  // Takes an exclusive lock on the whole file without waiting; *acquired is
  // false when another process (or another open of the file) holds it. The
  // lock ends with Close. On Windows the lock covers every byte: no other
  // open of the file reads or writes it meanwhile.
  virtual Status TryLockExclusive(bool* acquired) = 0;
  // The identity of the open file itself (not of whatever its path names
  // now), comparable with Env::GetFileId.
  virtual Status GetId(FileId* id) = 0;
  // The number of names (hard links) the open file has in its volume; 1
  // where the file system does not tell.
  virtual Status LinkCount(uint32_t* links) = 0;
  virtual Status Close() = 0;
};

// On Windows a file open for reading and writing (kReadWrite and both
// kCreate modes) is not shared for writing: while it is open, another
// program's open for writing (a copy over it) fails with a sharing
// violation, and an open of ours for writing fails likewise. A file open
// for reading or appending shares writing.
enum class OpenMode {
  kRead,             // existing file, read only
  kReadWrite,        // existing file, read and write
  kCreateTruncate,   // read and write; created (0666) or emptied
  kCreateExclusive,  // read and write; created (0666), fails if it exists
  kAppend,           // write at the end; created (0666) when missing
};

// What a path names, symbolic links followed.
enum class PathKind {
  kRegular,       // a plain file with data
  kDirectory,     // a folder
  kOther,         // a pipe, a device or a socket: opening one may wait forever
  kDanglingLink,  // a symbolic link (or junction) whose target is missing or never reached
};

// A UDP socket connected to one peer (or bound, for servers in tests and the
// emulator).
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends one datagram to the connected peer.
  virtual Status Send(const uint8_t* data, size_t n) = 0;
  // Receives one datagram, waiting at most `timeout`. Status::Timeout when
  // nothing arrived in time; other errors are kError. A refused port (an
  // ICMP unreachable reported on a connected socket) counts as nothing
  // arrived on both platforms: the wait goes on until its deadline.
  virtual Status Receive(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) = 0;
  // For bound sockets: receive with the sender's address, and send to one.
  virtual Status ReceiveFrom(uint8_t* buf, size_t cap, size_t* n, std::string* from,
                             std::chrono::milliseconds timeout) = 0;
  virtual Status SendTo(const uint8_t* data, size_t n, const std::string& to) = 0;
  // The local address as "host:port" ("[v6]:port" for IPv6).
  virtual std::string LocalAddress() const = 0;
};

// An address as the resolver returned it.
struct IpAddress {
  bool v6 = false;
  uint8_t bytes[16] = {};
  // Canonical text: dotted decimal for IPv4, RFC 5952 for IPv6.
  std::string ToString() const;
};

struct LocalZoneInfo {
  int32_t offset = 0;  // seconds east of UTC
  std::string name;    // abbreviation such as "CET" or "CEST"
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide Env; the real platform unless a test replaced it.
  static Env* Default();
  // Replaces the process-wide Env (nullptr restores the real one).
  static void SetDefaultForTest(Env* env);

  // --- Files (UTF-8 paths) ---
  // Status::NotFound when the file (or a folder of its path) is missing.
  virtual Status OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) = 0;
  // Status::NotFound when missing; *is_dir tells a directory.
  virtual Status Stat(const std::string& path, uint64_t* size, bool* is_dir) = 0;
  virtual Status GetFileId(const std::string& path, FileId* id) = 0;
  // What `path` names, found without opening it for reading (a pipe or a
  // device is never opened). Status::NotFound when nothing is there. For a
  // dangling link, *link_target gets the link's own text where the platform
  // tells it, "" otherwise; link_target may be null.
  virtual Status GetPathKind(const std::string& path, PathKind* kind, std::string* link_target) = 0;
  // The names (not paths) of the entries of a folder, "." and ".." left out,
  // in no particular order.
  virtual Status ListDir(const std::string& dir, std::vector<std::string>* names) = 0;
  // The full path of an existing file with every symbolic link (junction on
  // Windows) resolved: one name for one file whatever link it was reached by.
  virtual Status CanonicalPath(const std::string& path, std::string* canonical) = 0;
  virtual Status RemoveFile(const std::string& path) = 0;
  // Renames, replacing an existing target.
  virtual Status RenameFile(const std::string& from, const std::string& to) = 0;
  // Renames only when nothing is at `to`: Status::Exists, with both files
  // left as they were, when something is. An open file may be renamed.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Flushes a directory's entries (after a rename or creation); a no-op
  // where the platform has no such call.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual Status CreateDir(const std::string& path) = 0;
  // The path made absolute against the current directory, normalised.
  virtual Status AbsolutePath(const std::string& path, std::string* abs) = 0;
  virtual Status CurrentDir(std::string* dir) = 0;
  // The running executable's full path.
  virtual Status ExecutablePath(std::string* path) = 0;

  // --- Network ---
  virtual Status Resolve(const std::string& host, std::vector<IpAddress>* addrs) = 0;
  // Reads a literal IPv4 (dotted decimal) or IPv6 address.
  virtual bool ParseIpLiteral(const std::string& text, IpAddress* addr) = 0;
  // A UDP socket connected to host:port (a name is resolved, the first IPv4
  // address preferred).
  virtual Status UdpConnect(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) = 0;
  // A UDP socket bound to host:port (port 0 picks a free one).
  virtual Status UdpBind(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) = 0;
  virtual std::string HostName() = 0;

  // --- Time ---
  virtual int64_t NowUnixNanos() = 0;
  // A clock that never goes back, in milliseconds.
  virtual int64_t MonotonicMillis() = 0;
  virtual void SleepMillis(int64_t ms) = 0;
  // The machine's local zone at the instant `unix_seconds`.
  virtual LocalZoneInfo LocalZoneAt(int64_t unix_seconds) = 0;

  // --- Randomness ---
  // Fills buf from the operating system's secure random source.
  virtual Status SecureRandom(void* buf, size_t n) = 0;

  // --- Console ---
  // Writes text to standard output / error: UTF-16 through the console API
  // when the handle is a Windows console, the UTF-8 bytes otherwise; flushed.
  virtual void WriteStdout(const std::string& text) = 0;
  virtual void WriteStderr(const std::string& text) = 0;
  // The columns of the console that standard output writes to (a terminal
  // that tells none counts 80), or 0 when it writes to a file or a pipe.
  virtual int StdoutConsoleColumns() = 0;

  // --- Process ---
  virtual std::string GetEnvVar(const std::string& name) = 0;
  virtual Status SetEnvVar(const std::string& name, const std::string& value) = 0;
  // The separator of the PATH variable (";" on Windows, ":" elsewhere).
  virtual char PathListSeparator() = 0;
  // The separator of folders in a path ("\\" on Windows, "/" elsewhere).
  virtual char PathSeparator() = 0;
  // Ends the process at once with the code (standard streams flushed).
  [[noreturn]] virtual void Exit(int code) = 0;
  // Starts the program at the path argv[0] with the arguments as a child
  // process (platform/child-process.h); its output is read through the
  // child's pipes. On Linux the caller ignores SIGPIPE from then on.
  virtual Status StartChild(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) = 0;

  // --- Dynamic libraries ---
  // Loads a library by path; *handle is 0 and the status carries the
  // system's text on failure.
  virtual Status LoadLibrary(const std::string& path, uintptr_t* handle) = 0;
  virtual void* GetSymbol(uintptr_t handle, const std::string& name) = 0;
  // The file name a library has on this platform ("libtrelvo.dll" on Windows,
  // "libtrelvo.so" elsewhere).
  virtual std::string LibraryFileName(const std::string& windows_name) = 0;

  // --- Thread system error code (GetLastError / errno) ---
  virtual void ClearSystemError() = 0;
  virtual uint32_t GetSystemError() = 0;
  virtual std::string SystemErrorText(uint32_t code) = 0;

  // --- Interruption ---
  // Starts watching for Ctrl-C, Ctrl-Break and the termination request
  // (console close, log-off, shutdown on Windows; SIGINT and SIGTERM
  // elsewhere). `on_signal` runs on the watcher's own thread for the first
  // signal only; later ones are dropped. Once watching, a signal no longer
  // ends the process by itself. On Windows, for close, log-off and shutdown
  // the handler then waits (within the time Windows allows) for the process
  // to end by itself, so that the work in progress can finish.
  virtual void WatchInterrupts(std::function<void()> on_signal) = 0;
};

// True when `a` and `b` both name one existing file, by its identity on its
// volume (any link, any spelling); false where a file system gives no
// identity.
bool NameOneFile(Env* env, const std::string& a, const std::string& b);

}  // namespace trv
