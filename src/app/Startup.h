#pragma once

namespace korvelin {

// The whole program: command line, start-up in its order, then the event loop.
int runKorvelin(int argc, char** argv);

} // namespace korvelin
