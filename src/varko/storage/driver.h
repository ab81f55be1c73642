#pragma once

namespace varko {

// Starts the database driver, its log going nowhere, for the rest of the process, whose exit ends
// it and removes its shared-memory counters; later calls do nothing.
void start_driver();

// Has the signals that end a process by default (hangup, interrupt, termination, a closed pipe)
// remove the driver's counters before they end it; called first thing, as the 1.x driver makes
// them as it loads.
void remove_driver_counters_on_signals();

}  // namespace varko
