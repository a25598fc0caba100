// Child processes started from an argument vector with posix_spawn: no shell is involved, so
// no argument is ever interpreted as shell syntax.
#pragma once

#include "platform/platform.h"

namespace dictella::posix {

class PosixProcesses : public Processes {
  public:
    Result<std::unique_ptr<Process>> spawn(const ProcessSpec &spec) override;
};

}  // namespace dictella::posix
