// The page set compiled from frontend/dist: the chooser, the settings and the composer page.
#pragma once

#include "base/embedded.h"

namespace kolm {
const EmbeddedTree& EmbeddedPages();
}
