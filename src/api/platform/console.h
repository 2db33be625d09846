#pragma once
// Console of a console-mode run. Only Windows has work to do; elsewhere the
// process already writes to whatever its parent gave it.

namespace platform {

// Gives the process a console unless standard output already goes to a file
// or a pipe: the parent's console when there is one, else a new one. Standard
// handles and C streams are pointed at it and its output code page is UTF-8.
void console_attach();

// After a start failure in console mode: when the console window belongs to
// this process alone (it allocated it), waits for a key so the text stays
// readable. Does nothing otherwise.
void console_pause_if_own();

}  // namespace platform
