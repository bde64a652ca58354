#include "app/run.hpp"

int main(int argc, char** argv) { pelnara::app::run(argc, argv); }
