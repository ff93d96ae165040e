#pragma once

// The pulse finder: with quillet-coin stopped, listens for falling edges
// (pull-up on) on every header line at once and records each with its line
// and time, so the operator finds the coin acceptor's pulse line.

namespace quillet::quillet_admin {

// One pulse-finder run, from the hand-off to the reset of its record. The
// start route marks the record active and empties its lists first.
void _pulse_finder_thread();

}  // namespace quillet::quillet_admin
