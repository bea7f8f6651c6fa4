// VeltoGUI: the desktop program (gui/shell/gui_main.h).
#include "gui/shell/gui_main.h"

int main(int argc, char** argv) { return velto::gui::guiMain(argc, argv); }
