#pragma once

namespace varko {

// Starts the database driver for the rest of the process; later calls do nothing. Its log goes
// nowhere, and it ends when the process exits, by a return from main or through exit(), which
// removes the shared-memory counters it keeps.
void start_driver();

// Has the signals that end a process by default (hangup, interrupt, termination, a closed pipe)
// remove the driver's counters first, then end it as before. Called first thing: the 1.x driver
// makes them as it loads.
void remove_driver_counters_on_signals();

}  // namespace varko
