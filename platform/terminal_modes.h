#pragma once
// The terminal's modes as velk sets them (inside platform/ only): raw mode,
// the keyboard modes it pushes, a line mode scope's settings, and the
// signal handlers that give them back.

namespace velk::platform {

// Takes raw mode's settings and modes, or a line mode scope's settings,
// back if they are on. Async-signal-safe.
void restore_cooked();

}  // namespace velk::platform
