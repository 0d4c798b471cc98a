/*
 * Ignores SIGPIPE, so writing to a closed pipe returns an error.
 */
#include <csignal>

#include "main/run.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return tavrin::run(argc, argv);
}
