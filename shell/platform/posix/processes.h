// Child processes started from an argument vector with fork and exec: no shell is involved, so
// no argument is ever interpreted as shell syntax, and a child can be bound to end with us.
#pragma once

#include "platform/platform.h"

namespace dictella::posix {

class PosixProcesses : public Processes {
  public:
    Result<std::unique_ptr<Process>> spawn(const ProcessSpec &spec) override;
};

}  // namespace dictella::posix
