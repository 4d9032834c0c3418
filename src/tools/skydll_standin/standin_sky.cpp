#include "tools/skydll_standin/standin_sky.h"

// Placeholder until the simulated sky's reader is merged.
std::string FindSkyTransponder(const std::string&, const TStandInTuning&) { return {}; }
