/*
 * Sends log entries to a Graylog server over UDP: InstallGelfHook parses host:port, connects a
 * socket and registers a GelfHook with the logger. For each entry Fire builds a GELF JSON document
 * with GelfMessageJson, gzips it and sends it whole or, when too long for one datagram, as
 * GelfDatagrams chunks under an 8-byte message id. Failures print a line to standard output and
 * drop the entry.
 */
#include "program/gelf-hook.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/json-writer.h"
#include "platform/env.h"
#include "zip/flate.h"
#include "zip/writer.h"

namespace trv {

namespace {

// A message id when the random source fails: the clock and a count of such
// ids, so that the chunks of two messages still never share one at the
// server.
void FallbackMessageId(Env* env, uint8_t id[8]) {
  // The count in the top 16 bits keeps two ids taken at the same clock value apart; bytes are
  // stored low byte first.
  static std::atomic<uint64_t> count{0};
  uint64_t v = static_cast<uint64_t>(env->NowUnixNanos()) ^ (count.fetch_add(1) << 48);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A chunk is a 12-byte header plus up to kChunkData bytes, exactly kMaxDatagram in all; the chunk
// number and count each take one byte.
constexpr size_t kMaxDatagram = 1420;
constexpr size_t kChunkData = 1408;
constexpr size_t kMaxChunks = 255;

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Maps levels onto syslog severities; 5 is never produced, and Debug and Trace share 7.
int SyslogLevel(Level level) {
  switch (level) {
    case Level::kPanic:
      return 1;
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarning:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
      return 7;
    case Level::kTrace:
      return 7;
  }
  return 7;
}

// Fastest deflate in gzip form; false on any encoder failure.
bool Gzip(const std::string& in, std::string* out) {
  zip::Deflater z(zip::Deflater::kFastest, zip::Deflater::Form::kGzip);
  if (!z.ok()) return false;
  out->clear();
  zip::StringSink sink(out);
  return z.Write(in.data(), in.size(), &sink).ok() && z.Finish(&sink).ok();
}

// Splits host:port at the last colon; an IPv6 host is in brackets.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port, std::string* err) {
  // Bracketed form: "[::1]:12201" gives host "::1" and port "12201"; the colon must follow the
  // bracket directly.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) {
      *err = "address " + addr + ": missing ']' in address";
      return false;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      *err = "address " + addr + ": missing port in address";
      return false;
    }
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *err = "address " + addr + ": missing port in address";
    return false;
  }
  // An unbracketed host with a colon of its own is refused: "a:b:80" reports too many colons.
  if (addr.find(':') != colon) {
    *err = "address " + addr + ": too many colons in address";
    return false;
  }
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return true;
}

class GelfHook : public LogHook {
 public:
  GelfHook(std::unique_ptr<UdpSocket> sock, std::string key, std::string value)
      : sock_(std::move(sock)), key_(std::move(key)), value_(std::move(value)), host_(Env::Default()->HostName()) {}

  void Fire(const LogEntry& e) override {
    // Trace entries are never sent.
    if (e.level == Level::kTrace) return;
    Env* env = Env::Default();
    if (!sock_) {
      env->WriteStdout("Can't connect to Graylog\n");
      return;
    }
    std::string compressed;
    if (!Gzip(GelfMessageJson(e, host_, key_, value_), &compressed)) {
      env->WriteStdout("gzip: kompresja komunikatu nie powiodła się\n");
      return;
    }
    uint8_t id[8] = {};
    // The id only has to differ between messages, so a failed random read falls back to the
    // clock-based one.
    if (!env->SecureRandom(id, sizeof id).ok()) FallbackMessageId(env, id);
    bool too_many = false;
    std::vector<std::string> grams = GelfDatagrams(compressed, id, &too_many);
    if (too_many) {
      env->WriteStdout(Format("komunikat zbyt duży dla serwera Graylog: wymagałby %zu fragmentów\n",
                              compressed.size() / kChunkData + 1));
      return;
    }
    // The first failed send drops the remaining chunks of this message.
    for (const auto& g : grams) {
      Status s = sock_->Send(reinterpret_cast<const uint8_t*>(g.data()), g.size());
      if (!s.ok()) {
        env->WriteStdout(s.message() + "\n");
        return;
      }
    }
  }

 private:
  std::unique_ptr<UdpSocket> sock_;
  std::string key_;
  std::string value_;
  std::string host_;
};

}  // namespace

std::string GelfMessageJson(const LogEntry& e, const std::string& host, const std::string& extra_key,
                            const std::string& extra_value) {
  std::string msg = Trim(e.message);
  // short_message is the first line of the trimmed text; full_message is the whole text only when
  // there is a second line, else empty.
  std::string short_msg = msg.substr(0, msg.find('\n'));
  std::string full_msg;
  size_t nl = msg.find('\n');
  if (nl != std::string::npos && nl >= 1) full_msg = msg;
  // Milliseconds printed as seconds with trailing zeros cut: 5 s and 120 ms give "5.12", and a
  // whole second has no point.
  int64_t ms = e.time.Unix() * 1000 + e.time.Nanos() / 1000000;
  std::string ts = std::to_string(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac != 0) {
    std::string f = Format("%03d", frac);
    while (f.back() == '0') f.pop_back();
    ts += "." + f;
  }
  std::string j = "{\"version\":\"1.1\",\"host\":" + JsonQuote(host) + ",\"short_message\":" + JsonQuote(short_msg) +
                  ",\"full_message\":" + JsonQuote(full_msg) + ",\"timestamp\":" + ts +
                  ",\"level\":" + std::to_string(SyslogLevel(e.level)) + ",\"facility\":\"\",\"file\":\"\",\"line\":0";
  std::vector<std::pair<std::string, std::string>> extra;
  // Every extra field is prefixed with an underscore, numbers stay unquoted, and the list is
  // sorted by key; stable_sort keeps duplicate keys in their given order, extra_key's first.
  extra.emplace_back("_" + extra_key, JsonQuote(extra_value));
  for (const auto& f : e.fields) {
    std::string v = f.is_int ? std::to_string(f.number) : f.is_uint ? std::to_string(f.unumber) : JsonQuote(f.text);
    extra.emplace_back("_" + f.key, v);
  }
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : extra) j += "," + JsonQuote(k) + ":" + v;
  j += "}";
  return j;
}

std::vector<std::string> GelfDatagrams(const std::string& c, const uint8_t id[8], bool* too_many) {
  *too_many = false;
  std::vector<std::string> out;
  // A message of up to 1420 bytes goes out as one plain datagram without a header.
  if (c.size() <= kMaxDatagram) {
    out.push_back(c);
    return out;
  }
  // 3000 bytes give 3000/1408+1 = 3 chunks of 1408, 1408 and 184 bytes; an exact multiple of 1408
  // adds a chunk holding the header only.
  size_t n = c.size() / kChunkData + 1;
  // More than 255 chunks: nothing is returned and too_many is set.
  if (n > kMaxChunks) {
    *too_many = true;
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    std::string g;
    g.push_back(static_cast<char>(0x1e));
    g.push_back(static_cast<char>(0x0f));
    g.append(reinterpret_cast<const char*>(id), 8);
    g.push_back(static_cast<char>(i));
    g.push_back(static_cast<char>(n));
    size_t off = i * kChunkData;
    if (off < c.size()) g.append(c, off, std::min(kChunkData, c.size() - off));
    out.push_back(std::move(g));
  }
  return out;
}

void InstallGelfHook(const std::string& address, const std::string& extra_key, const std::string& extra_value) {
  std::string host, port, err;
  std::unique_ptr<UdpSocket> sock;
  Status s = Status::OK();
  if (!SplitHostPort(address, &host, &port, &err)) {
    s = Status::Error(err);
  } else {
    int64_t p = -1;
    // At most five digits keeps stoll in range; values above 65535 are then refused.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits) p = std::stoll(port);
    if (!digits || p > 65535) {
      s = Status::Error("address " + address + ": invalid port");
    } else {
      s = Env::Default()->UdpConnect(host, static_cast<uint16_t>(p), &sock);
    }
  }
  // On failure the hook is still installed, without a socket, so each later entry prints the
  // connection message instead.
  if (!s.ok()) {
    LogError("Can't create Gelf logger", {{"error", s.message()}});
    sock.reset();
  }
  Logger::Get().AddHook(std::make_unique<GelfHook>(std::move(sock), extra_key, extra_value));
}

}  // namespace trv
