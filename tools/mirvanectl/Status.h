#pragma once
// mirvanectl status: in one command, whether the daemon runs, whether this user is
// admitted (and what would admit it), the clients and their watch folders (the
// caller's own; all of them for root), and which file systems the daemon watches and
// which it cannot, with the reason.
namespace mirvanectl {

// Prints the status, for a person or (`json`) as one JSON object. Exit status: 0 the
// daemon runs and answered; 1 standard output failed; 2 it cannot be reached or
// refused this user.
int runStatus(bool json);

}  // namespace mirvanectl
