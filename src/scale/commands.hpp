// Zero, tare and clear tare on request: any thread hands a command to the
// reader, which writes it to the scale (it is the port's only writer), waits
// for the scale's answer or for readings that show it took effect, and says
// how it ended.  One command at a time per scale.  Nothing here knows of
// HTTP or MQTT; the words shared with them are in record/commands.hpp.
#pragma once

#include "record/commands.hpp"

// Sends c to the scale.  done is called exactly once, never under a lock
// of this module: at once, on the caller's thread, when the command is
// refused before anything is written (busy, unsupported, port closed or
// reader stopped; the ticket is then 0), else on the reader's thread when
// the scale answered, the readings showed it, the timeout passed or the
// line went.  done must not block.  Any thread.
command_ticket submit_command(scale_command c, command_done done);

// The caller that submitted it goes away: once this returns, its done is
// never called (from inside that done, on the reader's thread, it returns
// at once).  A command not yet written is dropped; one written still holds
// the scale until its end, which is counted and reported to nobody.
// Harmless for a ticket that has ended.  Any thread.
void forget_command(command_ticket t) noexcept;

// Whether the configured "ParserAlgorithm" (or "ZeroCommand" and the rest)
// gives the command: false before the reader has started.  Any thread.
bool command_supported(scale_command c) noexcept;
