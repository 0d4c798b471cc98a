// SIGINT, SIGTERM and SIGHUP (the terminal went away) with a last word: the run finishes what it
// saved, then ends as the signal would have ended it (same termination by that signal, so the
// same exit status for a shell).
#pragma once

#include <functional>

namespace tavrin {

// Blocks those signals in the calling thread and so in every thread it creates later
// (call it before any other thread exists), and starts one thread that waits for them. On a
// signal that thread runs the action set by set_stop_action, restores the default handling and
// raises the signal again. A signal the process ignores stays ignored.
void route_stop_signals();

// What to do on one of those signals before the process ends; runs on the signal thread, at most
// once. An empty action does nothing.
void set_stop_action(std::function<void()> action);

}  // namespace tavrin
