// prisoner-record-admin's entry: the tool as its command line asks
// (main.cpp).
#include "command.hpp"

int main(int argc, char** argv) { return run_admin_tool(argc, argv); }
