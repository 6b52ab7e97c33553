// POST /zero, POST /tare and POST /tare/clear: a command to the scale over
// HTTP.  Each asks the door (command_door.hpp) first, then hands the
// command to the reader (scale_link.hpp) and answers when it ends: the
// request waits on its own loop (response::later), costing no thread.
//
//   done          200 {"command","outcome","reading"}: the reading object
//                 of GET /reading, the confirming one where the scale gave it
//   not_possible  409 {"command","outcome","reason"}, and so on:
//   busy          409
//   out_of_range  422
//   timed_out     504
//   port_closed   503
//   unsupported   501
//   off           403 (text: how to turn commands on)
//   unauthorized  401 with WWW-Authenticate: Bearer, slowed after repeated
//                 wrong tokens by a timer on the loop
//
// Every command leaves one line (commands::report) when it ends; one whose
// client goes while it waits is forgotten (the reader still counts it).
#pragma once

#include <string>

#include "record/command_words.hpp"
#include "serve/http_application.hpp"

namespace commands {

// The three routes, guarded (their preflight offers POST and Authorization
// to listed origins only).
void add_routes(http::application& app);

// The request's address as the door and the lines name it: "192.0.2.7",
// "2001:db8::1" (an IPv4 address mapped into IPv6 as IPv4); "unknown"
// without one.
std::string client_address(const http::request& req);

}  // namespace commands
