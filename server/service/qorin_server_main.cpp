// qorin_server: the management daemon. The whole start-up and stop order is qorin_server_main.
#include "server/service/qorin_daemon.h"

int main(int argc, char** argv) { return qorin_server_main(argc, argv); }
