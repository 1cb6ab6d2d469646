// The program's entry: start-up, the login gate, the main menu loop and the
// way out.
#pragma once

// Shows the main menu and runs the chosen operation, until choice 6.
[[noreturn]] void main_menu();
// Choice 6: the thank-you screen, a key pause, and status 0.
[[noreturn]] void leave();
