#include "serve/scale_link.hpp"

#include <utility>

namespace commands {

namespace {

scale_link unlinked() {
    scale_link l;
    l.submit = [](scale_command, command_done done) -> command_ticket {
        command_result r;
        r.outcome = command_outcome::port_closed;
        r.reason = "reader not running";
        if (done) done(r);
        return 0;
    };
    l.forget = [](command_ticket) {};
    l.supported = [](scale_command) { return false; };
    return l;
}

scale_link& the_link() {
    // Never destroyed: a loop may ask it up to the process's end.
    static scale_link* l = new scale_link(unlinked());
    return *l;
}

}  // namespace

void link_scale(scale_link link) {
    scale_link& l = the_link();
    if (link.submit) l.submit = std::move(link.submit);
    if (link.forget) l.forget = std::move(link.forget);
    if (link.supported) l.supported = std::move(link.supported);
}

const scale_link& linked_scale() { return the_link(); }

}  // namespace commands
