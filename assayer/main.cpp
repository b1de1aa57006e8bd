/*
 * Hands the arguments to run() and returns its exit code.
 */
#include "assayer.hpp"

int main(int argc, char** argv) { return vessa::assayer::run(argc, argv); }
