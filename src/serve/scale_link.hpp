// The scale's side of a command, as serve/ sees it: main/ hands it the
// reader's functions (scale/commands.hpp), which serve/ may not include.
#pragma once

#include <functional>

#include "record/commands.hpp"

namespace commands {

struct scale_link {
    // As submit_command, forget_command and command_supported.
    std::function<command_ticket(scale_command, command_done)> submit;
    std::function<void(command_ticket)> forget;
    std::function<bool(scale_command)> supported;
};

// Once, before serving.  Functions left empty keep their stand-ins.
void link_scale(scale_link link);

// Until link_scale: no command is supported, and one submitted ends at once
// as port_closed ("reader not running") with ticket 0.
const scale_link& linked_scale();

}  // namespace commands
