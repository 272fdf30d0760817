#pragma once
// The entry of qor-runtime-broker: the command line, the configuration it makes, and either the
// foreground diagnostics run ("--console") or the systemd service. Exit status 0 after an orderly
// stop, 1 when the server or the service connection fails, 2 for a bad command line.
namespace qor::broker {

int broker_main(int argc, char** argv);

}  // namespace qor::broker
