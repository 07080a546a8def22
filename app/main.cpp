// The process entry point and the one application object.
#include "OrvelinApp.h"

COrvelinApp theApp;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return AfxWinMain(instance); }
