#pragma once

// The pin looper: with quillet-coin stopped, drives each header line high
// for 3 s and low for 3 s in turn, so the operator can see which pin
// reaches which part of the machine.

namespace quillet::quillet_admin {

inline constexpr double GPIO_LOOPER_HIGH_SECS = 3;
inline constexpr double GPIO_LOOPER_LOW_SECS = 3;
inline constexpr double GPIO_LOOPER_REST_SECS = 0.5;

// Holds line at value (1 high, else low) for duration_secs or until the
// looper must stop, asking every 0.25 s. Failures reach the caller after
// the line is released and the chip closed.
void _looper_drive(int line_int, int value_int, double duration_secs);

// One looper run, from the hand-off to the reset of its record. The start
// route marks the record active first.
void _looper_thread();

}  // namespace quillet::quillet_admin
