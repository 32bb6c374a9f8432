// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// How fast the loop answers an event on the review screen: the time from an
// event posted by another thread (as Qt's X reader thread hands on each input
// event) to its handler, with the review screen's old idle handler, which
// busy-waits 0.1 ms and asks to be called again, beside the new one, which
// lets the loop block until the event. Also the share of a core the main
// thread used meanwhile.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/qt_main.h"
#include "bench/timing.h"
#include "toolkit/application.h"

namespace {

using Clock = std::chrono::steady_clock;

const QEvent::Type kStamped = static_cast<QEvent::Type>(QEvent::User + 1);
const QEvent::Type kQuit = static_cast<QEvent::Type>(QEvent::User + 2);

struct StampedEvent : QEvent {
  explicit StampedEvent(Clock::time_point t) : QEvent(kStamped), sent(t) {}
  Clock::time_point sent;
};

class Receiver : public QObject {
 public:
  std::vector<double> latencies_us;
  bool event(QEvent* e) override {
    if (e->type() == kStamped) {
      const auto now = Clock::now();
      latencies_us.push_back(std::chrono::duration<double, std::micro>(now - static_cast<StampedEvent*>(e)->sent).count());
      return true;
    }
    if (e->type() == kQuit) {
      tk::Application::Instance().Terminate();
      return true;
    }
    return QObject::event(e);
  }
};

// Argument: 0 the old review screen (poll at 10000 a second), 1 the new one.
void BM_ReviewEventLatency(benchmark::State& st) {
  const bool blocking = st.range(1) == 1;
  const int events = static_cast<int>(st.range(0));
  tk::Application& app = tk::Application::Instance();
  for (auto _ : st) {
    app.ResetForTests();
    Receiver receiver;
    receiver.latencies_us.reserve(events);
    app.SetIdleHandler([blocking](bool& done) {
      if (blocking) {
        done = true;
        return;
      }
      done = false;
      const auto end = Clock::now() + std::chrono::microseconds(100);
      while (Clock::now() < end) {
      }
    });
    std::thread sender([&] {
      std::mt19937 random(1);
      std::uniform_int_distribution<int> gap_us(500, 2000);  // between clicks of a busy user and far more
      for (int i = 0; i < events; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
        QCoreApplication::postEvent(&receiver, new StampedEvent(Clock::now()));
      }
      QCoreApplication::postEvent(&receiver, new QEvent(kQuit));
    });
    const double cpu0 = ThreadCpuSeconds();
    const auto wall0 = Clock::now();
    app.Run();
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    sender.join();
    std::vector<double> l = receiver.latencies_us;
    std::sort(l.begin(), l.end());
    st.counters["median_us"] = l[l.size() / 2];
    st.counters["p99_us"] = l[l.size() * 99 / 100];
    st.counters["max_us"] = l.back();
    st.counters["cpu_share_pct"] = 100.0 * cpu / wall;
  }
  app.ResetForTests();
  st.SetLabel(blocking ? "block until the event" : "poll at 10000/s");
}
BENCHMARK(BM_ReviewEventLatency)
    ->ArgNames({"events", "blocking"})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunUnderQt(argc, argv, bench::UnknownArguments::kPassOver); }
