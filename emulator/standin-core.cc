#include "emulator/standin-core.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "common/logger.h"
#include "emulator/fsp-server.h"
#include "platform/env.h"

namespace trv::standin {

namespace {

// Guards all three live sets; every insert, erase and lookup takes it.
std::mutex g_mu;

// Each live object is registered together with what it is.
std::set<uintptr_t>& Kind(char k) {
  // The sets are created once and never destroyed. Any letter other than 'g' or 'd' selects the
  // request set.
  static auto* g = new std::set<uintptr_t>;
  static auto* d = new std::set<uintptr_t>;
  static auto* r = new std::set<uintptr_t>;
  return k == 'g' ? *g : k == 'd' ? *d : *r;
}

// Accepts only a whole unsigned decimal: "" fails, "12a" fails (trailing text), and "-1" or "+1"
// fail because from_chars takes no sign. A value above 2^64-1 fails with a range error.
bool Number(const std::string& s, uint64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "PORT[,BAUD[,DATA[,PARITY[,STOP[,FLOW]]]]]"
bool ValidSerial(const std::string& text) {
  // Split on every comma, so "COM1," yields a second, empty field, which the baud check then
  // rejects.
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    f.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  uint64_t n = 0;
  // Example: "COM1,9600,8,N,1" has five fields and passes. "COM1,0" fails on the zero baud, and
  // "COM1,9600,9" fails on the data bits.
  if (f[0].empty() || f.size() > 6) return false;
  if (f.size() > 1 && (!Number(f[1], &n) || n == 0)) return false;
  if (f.size() > 2 && (!Number(f[2], &n) || n < 5 || n > 8)) return false;
  if (f.size() > 3 && (f[3].size() != 1 || std::string("NEOMS").find(f[3][0]) == std::string::npos)) return false;
  if (f.size() > 4 && f[4] != "1" && f[4] != "1.5" && f[4] != "2") return false;
  if (f.size() > 5 && (f[5].size() != 1 || std::string("NXHR").find(f[5][0]) == std::string::npos)) return false;
  return true;
}

uint32_t RefusedParam() {
  // An unset or unparsable variable yields 0. A "0x" prefix selects hex, and the value is cut to
  // 32 bits.
  std::string v = Env::Default()->GetEnvVar("TRV_STANDIN_REFUSE");
  uint64_t id = 0;
  if (v.rfind("0x", 0) == 0) {
    auto [p, ec] = std::from_chars(v.data() + 2, v.data() + v.size(), id, 16);
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
  } else if (!Number(v, &id)) {
    return 0;
  }
  return static_cast<uint32_t>(id);
}

// Opens the link of a device: TCP to the host and port, or the serial line
// the stand-in's setting names.
Status OpenLink(Global* g, std::unique_ptr<ByteStream>* link) {
  std::string host = g->host;
  // Port 2121 is used when no 0x20006 parameter was set.
  std::string port = g->port.empty() ? "2121" : g->port;
  if (g->kind == 1) {
    std::string target = Env::Default()->GetEnvVar("TRV_STANDIN_SERIAL");
    if (target.empty()) return Status::Error("no serial line for " + g->serial);
    if (target.rfind("tcp:", 0) != 0) return OpenSerialLine(target, link);
    size_t colon = target.rfind(':');
    host = target.substr(4, colon - 4);
    port = target.substr(colon + 1);
  }
  uint64_t p = 0;
  // The port is checked here as well, since the serial target's port never went through
  // SetDeviceParam.
  if (!Number(port, &p) || p > 65535) return Status::Error("bad port " + port);
  return TcpConnect(host, static_cast<uint16_t>(p), link);
}

}  // namespace

uint32_t BadHandleSystemError() {
  // EBADF on POSIX, ERROR_INVALID_HANDLE on Windows.
  return Env::Default()->PathSeparator() == '\\' ? 6u : 9u;
}

Global* FindGlobal(uintptr_t h) {
  std::lock_guard<std::mutex> lock(g_mu);
  return Kind('g').count(h) ? reinterpret_cast<Global*>(h) : nullptr;
}
Device* FindDevice(uintptr_t h) {
  std::lock_guard<std::mutex> lock(g_mu);
  return Kind('d').count(h) ? reinterpret_cast<Device*>(h) : nullptr;
}
Request* FindRequest(uintptr_t h) {
  std::lock_guard<std::mutex> lock(g_mu);
  return Kind('r').count(h) ? reinterpret_cast<Request*>(h) : nullptr;
}

uintptr_t CreateGlobal(uint32_t kind) {
  if (kind != 1 && kind != 3) return 0;
  auto* g = new Global;
  g->kind = kind;
  std::lock_guard<std::mutex> lock(g_mu);
  Kind('g').insert(reinterpret_cast<uintptr_t>(g));
  return reinterpret_cast<uintptr_t>(g);
}

void DestroyGlobal(Global* g) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Kind('g').erase(reinterpret_cast<uintptr_t>(g));
  }
  delete g;
}

// The refused id is checked first, so it overrides a valid 0x20001/0x20005/0x20006. Any other id
// is refused, and every call overwrites g->last_error.
uint32_t SetDeviceParam(Global* g, uint32_t id, const std::string& value) {
  uint64_t port = 0;
  bool ok = false;
  if (id == RefusedParam()) {
    ok = false;
  } else if (id == 0x20001) {
    ok = ValidSerial(value);
    if (ok) g->serial = value;
  } else if (id == 0x20005) {
    ok = !value.empty();
    if (ok) g->host = value;
  } else if (id == 0x20006) {
    ok = Number(value, &port) && port > 0 && port <= 65535;
    if (ok) g->port = value;
  }
  Trace(g, Format("TRV_SetDeviceParam 0x%x %s -> %s", id, value.c_str(), ok ? "ok" : "refused"));
  g->last_error = ok ? 0 : kBadParam;
  return g->last_error;
}

Device* OpenDevice(Global* g) {
  // Held in a unique_ptr so every failure return frees the device and its link. The device is
  // registered only after the emulator accepts the open.
  auto d = std::make_unique<Device>();
  d->global = g;
  Status s = OpenLink(g, &d->link);
  if (!s.ok()) {
    Trace(g, "TRV_OpenDevice " + s.message());
    g->last_error = kConnectFailed;
    return nullptr;
  }
  WireMessage open;
  open.kind = 'O';
  // The open message names the serial setting for kind 1 and the host for kind 3.
  open.name = g->kind == 1 ? g->serial : g->host;
  std::vector<uint8_t> frame = EncodeWire(open);
  WireMessage answer;
  Env* env = Env::Default();
  if (!d->link->Write(frame.data(), frame.size()).ok() ||
      !d->reader.Next(d->link.get(), env->MonotonicMillis() + 3000, &answer).ok() || answer.kind != 'o') {
    Trace(g, "TRV_OpenDevice: no answer");
    g->last_error = kNoDevice;
    return nullptr;
  }
  if (answer.status != 0) {
    Trace(g, Format("TRV_OpenDevice refused 0x%x", answer.status));
    // A refusal's status from the emulator becomes the global's last error as it stands.
    g->last_error = answer.status;
    return nullptr;
  }
  Trace(g, "TRV_OpenDevice " + open.name);
  g->last_error = 0;
  Device* raw = d.release();
  std::lock_guard<std::mutex> lock(g_mu);
  Kind('d').insert(reinterpret_cast<uintptr_t>(raw));
  return raw;
}

void CloseDevice(Device* d) {
  Trace(d->global, "TRV_CloseDevice");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Removed from the live set before deletion, so a request still pointing at this device gets
    // kBadHandle from PostRequest and WaitForRequest.
    Kind('d').erase(reinterpret_cast<uintptr_t>(d));
  }
  delete d;
}

Request* CreateRequest(Device* d) {
  auto* r = new Request;
  r->device = d;
  r->message.kind = 'R';
  std::lock_guard<std::mutex> lock(g_mu);
  Kind('r').insert(reinterpret_cast<uintptr_t>(r));
  return r;
}

void DestroyRequest(Request* r) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Kind('r').erase(reinterpret_cast<uintptr_t>(r));
  }
  delete r;
}

uint32_t PostRequest(Request* r) {
  Device* d = r->device;
  if (!FindDevice(reinterpret_cast<uintptr_t>(d))) return kBadHandle;
  // Ids start at 1 per device and grow with each post. WaitForRequest matches the answer by this
  // id.
  r->message.id = d->next_id++;
  // The trace names the request by its code (libtrelvo) or its name (libtrvprnlk). Bytes print as
  // numbers and named texts as name=text, so code 7 with byte 3 and text "x" gives "POST 7 3 x".
  std::string line = "POST " + (r->message.by_code ? std::to_string(r->message.code) : r->message.name);
  for (const WireValue& v : r->message.values) {
    line += " " + (v.type == 'B' ? std::to_string(v.byte) : (v.name.empty() ? "" : v.name + "=") + v.text);
  }
  Trace(d->global, line);
  std::vector<uint8_t> frame = EncodeWire(r->message);
  // On a link failure the request stays unposted and the device's last error is set.
  if (!d->link->Write(frame.data(), frame.size()).ok()) return d->last_error = kLinkFailed;
  r->posted = true;
  return 0;
}

uint32_t WaitForRequest(Request* r, uint32_t timeout_ms) {
  // Waiting before a post reports kNotCompleted. A second wait on a completed request returns 0 at
  // once.
  if (!r->posted) return kNotCompleted;
  if (r->completed) return 0;
  Device* d = r->device;
  if (!FindDevice(reinterpret_cast<uintptr_t>(d))) return kBadHandle;
  Env* env = Env::Default();
  // The deadline is absolute, so skipped answers do not extend the total wait.
  int64_t deadline = env->MonotonicMillis() + timeout_ms;
  for (;;) {
    WireMessage answer;
    Status s = d->reader.Next(d->link.get(), deadline, &answer);
    if (s.IsTimeout()) {
      Trace(d->global, Format("WAIT %u ms: time-out", timeout_ms));
      // A time-out leaves the request uncompleted, so a later wait can still pick up its answer.
      return kTimeout;
    }
    if (!s.ok()) return d->last_error = kLinkFailed;
    // Answers to other ids, such as one for an earlier request whose wait timed out, are read and
    // dropped.
    if (answer.kind != 'A' || answer.id != r->message.id) continue;  // a late answer
    r->completed = true;
    r->status = answer.status;
    // The values are copied into the request's deque, from which the exports take them front
    // first.
    r->values.assign(answer.values.begin(), answer.values.end());
    std::string line = Format("ANSWER status 0x%x", answer.status);
    for (const WireValue& v : answer.values) {
      line += " " + (v.type == 'B' ? std::to_string(v.byte) : (v.name.empty() ? "" : v.name + "=") + v.text);
    }
    Trace(d->global, line);
    return 0;
  }
}

uint32_t LastError(uintptr_t handle, bool* known) {
  *known = true;
  // A global handle is looked up before a device handle. Known is false only when the handle is
  // neither.
  if (Global* g = FindGlobal(handle)) return g->last_error;
  if (Device* d = FindDevice(handle)) return d->last_error;
  *known = false;
  return kBadHandle;
}

void Trace(const Global* g, const std::string& line) {
  if (g->debug_level == 0 || g->debug_file.empty()) return;
  std::unique_ptr<File> f;
  Env* env = Env::Default();
  // The file is opened in append mode and closed for every line, so nothing stays open between
  // calls. Failing to open just drops the line.
  if (!env->OpenFile(g->debug_file, OpenMode::kAppend, &f).ok()) return;
  std::string text = TimePoint::Now().RFC3339() + " " + line + "\n";
  // The trace is a diagnostic of the stand-in; a line it loses changes
  // nothing of what the device answers.
  f->Write(text.data(), text.size()).IgnoreError();
  f->Close().IgnoreError();
}

bool CopyOut(const std::string& text, char* buf, uint32_t size) {
  // The buffer must hold the text plus its zero: "abc" needs size 4, and size 3 fails with nothing
  // written.
  if (!buf || text.size() >= size) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  return true;
}

}  // namespace trv::standin
