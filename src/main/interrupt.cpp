#include "main/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tavrin {

namespace {

std::mutex action_mutex;
std::function<void()> stop_action;
// Its own lock: the action holds action_mutex while it runs.
std::mutex note_mutex;
std::string late_note;

// How long before the grace ends the late note is said, so that it is out before the process
// ends.
constexpr std::chrono::milliseconds kNoteLead(200);

// The late note, written straight to standard error: the action may hold the lock of every
// other way there.
void say_late_note() {
  std::lock_guard lock(note_mutex);
  std::string_view text = late_note;
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The stop signals whose handling is not "ignore" right now.
sigset_t routed_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal_number);
  }
  return set;
}

// Runs the stop action on a thread of its own and waits for it at most `grace`. An action
// still running then is left behind: the process is about to end.
void run_stop_action(std::chrono::milliseconds grace) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread([finished] {
    {
      std::lock_guard lock(action_mutex);
      if (stop_action) stop_action();
    }
    finished->set_value();
  }).detach();
  const std::chrono::milliseconds lead = std::min(kNoteLead, grace / 2);
  if (done.wait_for(grace - lead) == std::future_status::ready) return;
  say_late_note();
  done.wait_for(lead);
}

void wait_and_stop(sigset_t set, std::chrono::milliseconds grace) {
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  run_stop_action(grace);
  std::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends the process
}

}  // namespace

void route_stop_signals(std::chrono::milliseconds grace) {
  const sigset_t set = routed_signals();
  if (sigisemptyset(&set)) return;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(wait_and_stop, set, grace).detach();
}

void set_stop_action(std::function<void()> action) {
  std::lock_guard lock(action_mutex);
  stop_action = std::move(action);
}

void set_stop_late_note(std::string note) {
  std::lock_guard lock(note_mutex);
  late_note = std::move(note);
}

void set_stop_action_after(const std::function<std::function<void()>()>& make) {
  std::lock_guard lock(action_mutex);
  stop_action = make();
}

}  // namespace tavrin
