// The inert tray is header-only; this file gives it its meta-object.
#include "gui/shell/interim_faces.h"
