/*
 * Runs one journfetch child per entry, starting them in entry order with at most at_once alive.
 * Each child gets a Pump thread that forwards both output streams to the FleetConsole, waits for
 * the exit and records it under the run's mutex, waking the loop through the condition variable.
 * RunFleet's loop starts children, waits, and collects finished ones into ends with the console's
 * snapshot of their progress. It also passes a Ctrl-C once to the running children and ticks the
 * console.
 */
#include "fleet/fleet-run.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "fleet/fleet-report.h"

namespace trv::fleet {

namespace {

// One child while it runs: its reading thread hands over the end.
struct Running {
  size_t device = 0;
  std::unique_ptr<ChildProcess> child;
  std::thread reader;
  // MonotonicMillis at the start, for ChildEnd::millis.
  int64_t started = 0;
  // Under the run's lock:
  bool done = false;
  int64_t exit_code = -1;
  Status status;
};

// Reads the child's two streams to their end (standard error on a thread
// of its own), then waits for the child's exit.
void Pump(Running* r, FleetConsole* console, std::mutex* mu, std::condition_variable* cv) {
  // Reads until a read fails or returns nothing, handing each chunk to the console.
  auto drain = [r, console](ChildStream stream) {
    char buf[4096];
    for (;;) {
      size_t got = 0;
      Status s = r->child->Read(stream, buf, sizeof buf, &got);
      if (!s.ok() || got == 0) return;
      console->Output(r->device, stream, std::string_view(buf, got));
    }
  };
  // Standard error drains on its own thread while this one reads standard output. A child writing
  // much to one pipe is then not held up by the other going unread.
  std::thread err(drain, ChildStream::kStderr);
  drain(ChildStream::kStdout);
  err.join();
  int64_t code = -1;
  // The exit is waited for only after both streams have ended.
  Status s = r->child->Wait(&code);
  std::lock_guard<std::mutex> lock(*mu);
  r->done = true;
  r->exit_code = code;
  r->status = s;
  cv->notify_all();
}

}  // namespace

std::vector<ChildEnd> RunFleet(const FleetRunOptions& o, FleetConsole* console) {
  Env* env = Env::Default();
  const size_t n = o.entries.size();
  // An at_once below 1 is taken as 1.
  const size_t at_once = o.at_once < 1 ? 1 : o.at_once;
  std::vector<ChildEnd> ends(n);
  std::mutex mu;
  std::condition_variable cv;
  std::list<Running> running;  // the elements stay where they are for their threads
  size_t next = 0;
  bool passed_on = false;  // the Ctrl-C went to the running children

  for (;;) {
    while (!Interrupted() && running.size() < at_once && next < n) {
      const size_t d = next++;
      const std::string& entry = o.entries[d];
      ChildEnd& end = ends[d];
      // Set before the start, so a failed start still counts as started in JudgeResult.
      end.started = true;
      std::unique_ptr<ChildProcess> child;
      int64_t started = env->MonotonicMillis();
      Status s = env->StartChild({o.program, "-plikkonfig", o.config, "-konfiguracja", entry}, &child);
      if (!s.ok()) {
        end.start_error = s.message();
        LogError("Nie można uruchomić odczytu urządzenia", {{"entry", entry}, {"error", s.message()}});
        console->Ended(d, ProgressWord(JudgeResult(end)));
        // A failed start takes no slot; the loop goes on to the next entry.
        continue;
      }
      LogInfo("Uruchomiono odczyt urządzenia", {{"entry", entry}, {"pid", child->pid()}});
      console->Started(d);
      // The element is placed before its thread starts, and the list keeps its address while other
      // elements are erased.
      Running& r = running.emplace_back();
      r.device = d;
      r.child = std::move(child);
      r.started = started;
      r.reader = std::thread(Pump, &r, console, &mu, &cv);
    }
    // Ends when nothing runs and either every entry was started or a Ctrl-C stopped further
    // starts.
    if (running.empty() && (next == n || Interrupted())) break;

    {
      std::unique_lock<std::mutex> lock(mu);
      // Wakes when a child is done or after kRedrawMillis, so Ctrl-C checks and console ticks go
      // on even while every child runs.
      cv.wait_for(lock, std::chrono::milliseconds(FleetConsole::kRedrawMillis), [&] {
        for (const Running& r : running) {
          if (r.done) return true;
        }
        return false;
      });
    }
    for (auto it = running.begin(); it != running.end();) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!it->done) {
          ++it;
          continue;
        }
      }
      // done was set as Pump's last step, so the join returns promptly; it is made outside mu.
      it->reader.join();
      ChildEnd& end = ends[it->device];
      end.exit_code = it->status.ok() ? it->exit_code : -1;
      // Measured when the loop collects the child, so it may include up to one wait interval.
      end.millis = env->MonotonicMillis() - it->started;
      // Copied after the reader thread joined, when no more output can arrive.
      end.progress = console->Progress(it->device);
      end.last_error_line = console->LastErrorLine(it->device);
      if (!it->status.ok()) {
        LogError("Nie można odczytać kodu wyjścia odczytu urządzenia",
                 {{"entry", o.entries[it->device]}, {"error", it->status.message()}});
      }
      LogInfo("Zakończono odczyt urządzenia",
              {{"entry", o.entries[it->device]}, {"exitcode", end.exit_code}, {"millis", end.millis}});
      console->Ended(it->device, ProgressWord(JudgeResult(end)));
      it = running.erase(it);
    }
    // Passed on once, to the children running at that moment; no new child starts afterwards.
    if (Interrupted() && !passed_on) {
      passed_on = true;
      for (Running& r : running) {
        ends[r.device].interrupted = true;
        Status s = r.child->Interrupt();
        if (!s.ok()) {
          LogError("Nie można przekazać przerwania odczytowi urządzenia",
                   {{"entry", o.entries[r.device]}, {"error", s.message()}});
        }
      }
    }
    console->Tick();
  }
  return ends;
}

}  // namespace trv::fleet
