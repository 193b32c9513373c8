/*
 * Runs the tool on the command line and returns its exit status.
 */
#include "tool.hpp"

int main(int argc, char** argv) { return handoff::runTool(argc, argv); }
