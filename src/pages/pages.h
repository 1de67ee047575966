// The page set compiled from frontend/pages: the chooser, the settings and the composer page.
#pragma once

#include "base/embedded.h"

namespace kolm {
const EmbeddedTree& EmbeddedPages();
}
