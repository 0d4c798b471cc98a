// SIGINT, SIGTERM and SIGHUP (the terminal went away) with a last word: the run finishes what it
// saved, then ends as the signal would have ended it (same termination by that signal, so the
// same exit status for a shell).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavrin {

// How long the stop action may take before the process ends by the signal anyway: an action
// held up (a full standard-output pipe, a paused terminal) must not keep a signal from ending
// the process. What it flushed by then stays flushed.
inline constexpr std::chrono::milliseconds STOP_ACTION_GRACE = std::chrono::seconds(3);
// Replaces STOP_ACTION_GRACE when set to a whole number of milliseconds above 0 (for tests).
inline constexpr const char* STOP_ACTION_GRACE_ENV = "TAVRIN_STOP_GRACE_MS";

// Blocks those of the signals that the process does not ignore at this moment in the calling
// thread and so in every thread it creates later (call it before any other thread exists), and
// starts one thread that waits for them. On a signal that thread runs the action set by
// set_stop_action (for at most `grace`), restores the default handling and raises the signal
// again. A signal ignored when this is called stays ignored: a run started under `nohup`, or
// as a background job of a shell that ignores SIGINT, carries on when it arrives.
void route_stop_signals(std::chrono::milliseconds grace = STOP_ACTION_GRACE);

// What to do on one of those signals before the process ends; runs on a thread of its own, at
// most once. An empty action does nothing.
void set_stop_action(std::function<void()> action);

// What the stop action would leave undone were the process to end now, said on standard error
// (one line ending in a newline) when the action is still running shortly before the grace
// ends; the action sets it as it goes, empty when nothing would be. Safe from any thread.
void set_stop_late_note(std::string note);

// Runs `make` with the stop action held back, then installs the action it returns: a signal
// that arrives while `make` writes something waits for it (at most the grace), then finds the
// action that completes what was written.
void set_stop_action_after(const std::function<std::function<void()>()>& make);

}  // namespace tavrin
