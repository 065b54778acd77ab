// The program's display, as the single instance needs it.
#pragma once

#include <string>

namespace brivok {

// What the running instance answers a second launch: its pid and display,
// and on X11 the display's access file. After the toolkit is started.
std::string instance_answer();

// Where the toolkit would end the process at once (_exit, no exit handlers)
// on losing its connection to the X display, as when the display server
// ends first (also while the toolkit opens it), the single-instance files go
// before. Before the toolkit opens the display; nothing without an X display.
void release_instance_when_display_is_lost();

}  // namespace brivok
