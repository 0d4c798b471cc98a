// The top-level body of one invocation: returns the process exit status (0 or 1).
#pragma once

namespace tavrin {

int run(int argc, char** argv);

}  // namespace tavrin
