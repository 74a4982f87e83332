// Line noise: an instrument at the wrong speed sends 1 MB/s of bytes that never hold CR LF,
// while no upload runs (upload routing: every byte stays pending, up to the bound on
// pending input). What the program's thread spends on it, how late the event loop handles
// a 10 ms timer meanwhile, whether memory stays flat, and then how long "Gen ID #" takes to
// show its reply and how much the reply area is given.
// VANTREL_NOISE_SECONDS shortens the run (default 60 s).
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"

namespace {

using namespace bench;

std::string NoiseChunk(std::size_t n, std::size_t seed) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    char c = static_cast<char>((i * 131 + seed * 7) & 0xff);
    if (c == '\r') c = 'r';  // no CR at all, so no chunk boundary can make CR LF
    s[i] = c;
  }
  return s;
}

// Resident memory of this process now (VmRSS), in MB.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

}  // namespace

int main() {
  Header("Line noise: 1 MB/s with no CR LF, no upload running");
  int seconds = 60;
  if (const char* e = std::getenv("VANTREL_NOISE_SECONDS")) seconds = std::max(1, std::atoi(e));
  testsupport::InstrumentSim sim;
  Program program(sim.SlavePath());

  // The simulator's side: 10 kB every 10 ms from a thread of its own.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    auto next = Clock::now();
    for (std::size_t k = 0; !stop; ++k) {
      const std::string chunk = NoiseChunk(10000, k);
      sim.Send(chunk);
      sim.ClearSent();  // the simulator's own record would grow 9 bytes a byte
      sent += chunk.size();
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<double> late;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  auto due = Clock::now() + 10ms;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    late.push_back(std::max(0.0, Micros(Clock::now() - due)) / 1000.0);
    due = Clock::now() + 10ms;
  });
  probe.start(10);
  const double cpu0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  // Memory once the pending input has reached its bound, and at the end.
  RunLoopUntil([] { return false; }, std::chrono::seconds(std::min(seconds, 2)));
  const double rssEarly = ResidentMB();
  RunLoopUntil([] { return false; }, std::chrono::seconds(seconds - std::min(seconds, 2)));
  const double wall = Seconds(Clock::now() - start);
  const double cpu = ThreadCpuSeconds() - cpu0;
  const double rssLate = ResidentMB();
  probe.stop();
  stop = true;
  sender.join();
  const std::size_t pending = program.w->Serial1()->BytesAvailable();

  // The technician notices and presses "Gen ID #": the reply area shows what was pending
  // with the reply at its end.
  const auto press = Clock::now();
  harness::Click(program.w->VersionPB1()->Widget());
  const std::string reply = std::string(testsupport::InstrumentSim::kGenId) + "\r\n";
  const bool shown = RunLoopUntil(
      [&] {
        const std::string t = program.w->RxText()->Text();
        return t.size() >= reply.size() && t.compare(t.size() - reply.size(), reply.size(), reply) == 0;
      },
      std::chrono::seconds(30));
  const double pressMs = Micros(Clock::now() - press) / 1000.0;

  Note("sent " + std::to_string(sent.load()) + " bytes in " + std::to_string(wall) + " s; pending now " +
       std::to_string(pending) + " bytes");
  Goal("program's thread CPU over wall time", cpu / wall * 100, "%", 5);
  Goal("10 ms timer handled late, 99th percentile", Percentile(late, 99), "ms", 16);
  Figure("10 ms timer handled late, slowest", late.empty() ? 0 : *std::max_element(late.begin(), late.end()), "ms");
  Figure("resident memory after 2 s of noise", rssEarly, "MB");
  Goal("resident memory growth from then to the end", rssLate - rssEarly, "MB", 5);
  if (!shown) Note("the reply to Gen ID # was not shown within 30 s");
  Goal("Gen ID # pressed after the noise: until its reply is shown", pressMs, "ms", 100);
  Figure("characters given to the reply area", static_cast<double>(program.w->RxText()->Text().size()), "");
  return 0;
}
