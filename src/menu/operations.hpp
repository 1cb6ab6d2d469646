// The five menu operations. Each clears the screen, runs its own dialogue,
// opens the records file itself and closes it on every way out, and ends
// with a key pause.
#pragma once

void add();
void search();
void edit();
void view();
void delete_func();
