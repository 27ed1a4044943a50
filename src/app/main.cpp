/*
 * Hands the process arguments to runApp and returns its result as exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return yantu::app::runApp(argc, argv); }
