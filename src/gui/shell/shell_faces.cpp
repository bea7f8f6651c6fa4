// The faces' meta-objects (their signals) are compiled here.
#include "gui/shell/shell_faces.h"
