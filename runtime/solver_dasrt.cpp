// The default simulation loop. This build does not carry the DAE integration
// yet: the method is refused with a clear message.
#include "solver_dasrt.h"

#include <iostream>

int dassl_main(int, char**, double&, double&, double&, long_int&, double&)
{
    std::cerr << "Error, the method dassl is not available in this build; use the method euler." << std::endl;
    return 1;
}
