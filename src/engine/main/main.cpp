// aerial-engine: driven through flag.txt in its working directory; reads no arguments, prints
// nothing.
#include "engine/control/job_loop.hpp"

int main() {
    return aerial::runJobLoop();
}
