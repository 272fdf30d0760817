// qor-runtime-broker: the service through which the desktop program changes its runtimes.
#include "broker/program/broker_main.hpp"

int main(int argc, char** argv) { return qor::broker::broker_main(argc, argv); }
