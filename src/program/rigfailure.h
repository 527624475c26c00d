// Why the Hamlib rig of -r did not open, said in words an operator can act on.
#pragma once

#include <hamlib/rig.h>

// After the rig did not open: a model Hamlib does not know (`created`
// false); for a rig reached over the network, which address refused and why
// (rigctld not running, say); otherwise what to check on the serial side.
void explainRigFailure(rig_model_t model, const char *port, bool network, bool created);
