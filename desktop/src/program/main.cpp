#include "program/run.hpp"

int main(int argc, char** argv) { pelnara::program::run(argc, argv); }
