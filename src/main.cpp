/*
 * Hands the command line to runKorvelin and returns its result as the exit code.
 */
#include "app/Startup.h"

int main(int argc, char** argv) {
    return korvelin::runKorvelin(argc, argv);
}
