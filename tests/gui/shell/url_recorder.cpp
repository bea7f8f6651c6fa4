// The recorder is header-only; this file gives it its meta-object.
#include "url_recorder.h"
